# The frame codec lives in the IEC library.
if(TARGET gw_iec)
  target_link_libraries(fuzz_ft12_frames PRIVATE gw_iec)
endif()
