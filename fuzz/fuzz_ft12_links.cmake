# The link procedures live in the IEC library.
if(TARGET gw_iec)
  target_link_libraries(fuzz_ft12_links PRIVATE gw_iec)
endif()
