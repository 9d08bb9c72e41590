# The database's log lines at INFO beside WARN: the database and its event
# logs, the gateway's logging setup (log4cxx's XML configuration).
target_link_libraries(bench_database_log PRIVATE gw_database)
