# The formula engine lives in the computed-protocols library.
target_link_libraries(fuzz_formula PRIVATE gw_compute)
