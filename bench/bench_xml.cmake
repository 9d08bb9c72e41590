# libxml2's DOM parser runs beside ours in the XML benchmark.
find_package(LibXml2 REQUIRED)
target_link_libraries(bench_xml PRIVATE LibXml2::LibXml2)
