# The 103 master's application layer lives in the IEC library.
target_link_libraries(fuzz_iec_master103 PRIVATE gw_iec)
