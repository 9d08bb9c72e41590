# The SPA-Bus master lives in the field-device library.
target_link_libraries(fuzz_spabus PRIVATE gw_field)
