# The IEC codecs live in the IEC library.
target_link_libraries(fuzz_iec_asdu103 PRIVATE gw_iec)
