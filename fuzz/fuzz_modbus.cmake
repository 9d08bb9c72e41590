# The Modbus master and the framework it runs on.
target_link_libraries(fuzz_modbus PRIVATE gw_field)
target_include_directories(fuzz_modbus PRIVATE ${PROJECT_SOURCE_DIR}/src)
