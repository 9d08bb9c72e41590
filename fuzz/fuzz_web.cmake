target_link_libraries(fuzz_web PRIVATE gw_web)
