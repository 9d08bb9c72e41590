// A Modbus TCP device for the demo: the tests' libmodbus slave on 127.0.0.1
// whose values change over time, until SIGINT or SIGTERM.
//
//   modbus_demo_device [port [unit]]      (default 1502, unit 1)
//
// Every second: coils 0-7 count up in binary, discrete inputs 0-7 follow
// the coils inverted, holding registers 0-9 step along a ramp (register n is
// (second * 100 + n * 1000) modulo 65536), input register 0 counts seconds,
// and holding registers 10-11 carry the seconds as an IEEE 754 single (first
// register high). Commands written by the gateway (coils, registers from 100)
// stay as written.
//
// scripts/demo starts it beside the gateway and stops it when the gateway
// ends; the demo's Modbus channel polls it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "LibmodbusSlave.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

} // namespace

int main(int argc, char** argv)
{
    const int port = argc > 1 ? std::atoi(argv[1]) : 1502;
    const int unit = argc > 2 ? std::atoi(argv[2]) : 1;
    if (port <= 0 || port > 65535 || unit < 0 || unit > 255) {
        std::fprintf(stderr, "usage: %s [port [unit]]\n", argv[0]);
        return 2;
    }
    std::signal(SIGINT, Stop);
    std::signal(SIGTERM, Stop);
    std::unique_ptr<kavex::test::modbus::LibmodbusSlave> device;
    try {
        device = kavex::test::modbus::LibmodbusSlave::Tcp(unit, static_cast<uint16_t>(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Modbus TCP device on 127.0.0.1:%d not started: %s\n", port, e.what());
        return 1;
    }
    device->SetRecording(false);
    std::printf("Modbus TCP device on 127.0.0.1:%u, unit %d\n", device->Port(), unit);
    std::fflush(stdout);
    for (uint32_t second = 0; !g_stop; ++second) {
        for (uint32_t bit = 0; bit < 8; ++bit) {
            device->SetCoil(bit, (second >> bit) & 1);
            device->SetDiscreteInput(bit, !((second >> bit) & 1));
        }
        for (uint32_t n = 0; n < 10; ++n)
            device->SetHoldingRegister(n, static_cast<uint16_t>((second * 100 + n * 1000) & 0xFFFF));
        device->SetInputRegister(0, static_cast<uint16_t>(second & 0xFFFF));
        const float value = static_cast<float>(second);
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        device->SetHoldingRegister(10, static_cast<uint16_t>(bits >> 16));
        device->SetHoldingRegister(11, static_cast<uint16_t>(bits & 0xFFFF));
        for (int tick = 0; tick < 10 && !g_stop; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
