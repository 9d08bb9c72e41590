# The formula engine lives in the computed-protocols library.
target_link_libraries(bench_formula PRIVATE gw_compute)
