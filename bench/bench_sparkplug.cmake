# The Sparkplug edge node beside a plain libmosquitto publishing loop, both
# into Debian's mosquitto on a loopback port.
target_link_libraries(bench_sparkplug PRIVATE gw_sparkplug)
# mosquitto is started by the Sparkplug tests' own helper.
target_include_directories(bench_sparkplug PRIVATE ${PROJECT_SOURCE_DIR}/tests/sparkplug)
