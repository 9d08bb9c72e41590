# The link procedures live in the IEC library; the test connection and host
# come from the IEC tests, with the tests' own helpers beside them.
if(TARGET gw_iec)
  target_link_libraries(fuzz_ft12_links PRIVATE gw_iec)
  target_include_directories(fuzz_ft12_links PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
