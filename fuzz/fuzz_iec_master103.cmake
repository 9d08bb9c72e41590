# The 103 master's application layer lives in the IEC library; the protocol
# that owns it comes from the IEC tests.
target_link_libraries(fuzz_iec_master103 PRIVATE gw_iec)
target_include_directories(fuzz_iec_master103 PRIVATE ${PROJECT_SOURCE_DIR}/tests)
