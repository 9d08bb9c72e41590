# The Sparkplug edge node beside a plain libmosquitto publishing loop, both
# into Debian's mosquitto on a loopback port.
target_link_libraries(bench_sparkplug PRIVATE gw_sparkplug)
