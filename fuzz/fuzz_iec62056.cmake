# The IEC 62056-21 protocols live in the field-device library.
target_link_libraries(fuzz_iec62056 PRIVATE gw_field)
