# The Sparkplug edge node's reading of what hosts send.
target_link_libraries(fuzz_sparkplug_commands PRIVATE gw_sparkplug)
target_include_directories(fuzz_sparkplug_commands PRIVATE ${PROJECT_SOURCE_DIR}/src)
