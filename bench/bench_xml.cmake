# pugixml (the peer to match) and libxml2's DOM parser run beside ours in the
# XML benchmark. pugixml is Debian's static library, built -O2.
find_package(LibXml2 REQUIRED)
find_package(pugixml REQUIRED)
target_link_libraries(bench_xml PRIVATE LibXml2::LibXml2 pugixml::static)
