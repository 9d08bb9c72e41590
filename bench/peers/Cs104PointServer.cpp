// lib60870-C's CS104 server as its users run it: its own threads
// (CS104_Slave_start), on 127.0.0.1 at the given port, serving N single
// points (information object addresses FIRST .. FIRST + N - 1, common
// address 1) to a station interrogation: the confirmation, every point in
// ASDUs as full as they go, the termination. The peer of bench_process; it
// prints "ready" once it listens and ends on SIGTERM or SIGINT.
//
//   cs104_point_server PORT [POINTS] [FIRST]
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" {
#include "cs104_slave.h"
#include "hal_thread.h"
#include "information_objects_internal.h"
}

#include "Cs104Points.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
int g_points = 10000;
int g_first = 1;
constexpr int CommonAddress = 1;

void OnSignal(int) { g_stop = 1; }

bool OnInterrogation(void*, IMasterConnection connection, CS101_ASDU request, uint8_t qoi)
{
    if (qoi != IEC60870_QOI_STATION)
        return false;
    bench::AnswerWithSinglePoints(connection, request, g_first, g_points, CommonAddress);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cs104_point_server PORT [POINTS] [FIRST]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (argc > 2)
        g_points = std::atoi(argv[2]);
    if (argc > 3)
        g_first = std::atoi(argv[3]);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    // Queues deep enough for a whole interrogation (about 170 ASDUs for
    // 10,000 points, 60 points an ASDU; 1,100 for 65,535).
    const int queue = std::max(1000, g_points / 32 + 100);
    CS104_Slave slave = CS104_Slave_create(queue, queue);
    CS104_Slave_setLocalAddress(slave, "127.0.0.1");
    CS104_Slave_setLocalPort(slave, port);
    CS104_Slave_setServerMode(slave, CS104_MODE_SINGLE_REDUNDANCY_GROUP);
    CS104_APCIParameters apci = CS104_Slave_getConnectionParameters(slave);
    apci->k = 12;
    apci->w = 8;
    CS104_Slave_setInterrogationHandler(slave, &OnInterrogation, nullptr);
    CS104_Slave_start(slave);
    if (!CS104_Slave_isRunning(slave)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        CS104_Slave_destroy(slave);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop)
        Thread_sleep(100);
    CS104_Slave_stop(slave);
    CS104_Slave_destroy(slave);
    return 0;
}
