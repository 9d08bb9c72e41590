# pugixml (the peer to match) and libxml2's DOM parser run beside ours in the
# XML benchmark. pugixml is Debian's static library, built -O2.
find_package(LibXml2 REQUIRED)
find_package(pugixml REQUIRED)
target_link_libraries(bench_xml PRIVATE LibXml2::LibXml2 pugixml::static)
# The gateway's own setup tree is made from the setup benchmark's plant file,
# built with the tests' fixture builder.
target_sources(bench_xml PRIVATE ${PROJECT_SOURCE_DIR}/tests/setup/support/SetupFileBuilder.cpp)
target_include_directories(bench_xml PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_xml PRIVATE gw_setup bz2)
