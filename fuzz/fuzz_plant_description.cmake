# The plant description reader is the setup tool's library.
target_link_libraries(fuzz_plant_description PRIVATE gw_setuptool)
