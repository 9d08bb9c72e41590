// The IEC 62056-21 data message reader beside a plain-loop floor, and the
// master's readouts over a pseudo-terminal beside the bare exchange of the
// same messages with the same meter simulator.
//
// Parse: a data message of twenty data sets (address, value, unit; 432
// bytes) in a receive buffer of the kind the ports use (a thread-safe ring),
// taken out in one block as the protocols do, checked (the BCC) and read
// (each set's address, value and unit cut out); no database is behind it,
// so only the reading is timed. Floor: the BCC over the same bytes in a
// plain loop on contiguous memory, which the compiler vectorises; the
// reader walks the fields byte by byte and checks every read against the
// message's end, so the floor is the stricter side by far.
// ParseByteByByte reads through the buffer's interface instead (a virtual
// call and the buffer's lock per byte), the form the message classes also
// offer.
//
// Readouts: the master reads a meter simulator (request, identification,
// option select, data message of five sets) over a pseudo-terminal with no
// pause between readouts; the simulator runs on a thread of its own.
// Floor: the same four messages written and awaited through the same port
// with no protocol. Ptys ignore the baud rate.
//
// Each benchmark runs five times, interleaved (BenchRuns.h); the summary
// prints the median and range of the paired ratios.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FieldBench.h"
#include "PtyPair.h"
#include "field/iec62056/Iec62056Master.h"
#include "field/iec62056/Iec62056Messages.h"
#include "field/iec62056/MeterSimulator.h"
#include "field/spabus/FieldTestSupport.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace {

using namespace Gateway::Protocol::Iec62056;
using kavex::test::iec62056::DataMessage;

const std::string& Message20()
{
    static const std::string message = [] {
        std::string lines;
        for (int i = 0; i < 20; ++i)
            lines += "1.8." + std::to_string(i) + "(" + std::to_string(100000 + i * 7) + ".123*kWh)\r\n";
        return DataMessage(lines);
    }();
    return message;
}

// As the protocols read: the bytes taken out of the port's ring at once,
// then checked and read in place.
void Parse(benchmark::State& state)
{
    auto in = kavex::fuzz::MemoryRing();
    for (char c : Message20())
        in->Push(static_cast<uint8_t>(c));
    std::vector<uint8_t> copy(in->Capacity());
    unsigned sets = 0;
    for (auto _ : state) {
        const Message::Bytes bytes{copy.data(), in->PeekBlock(copy.data(), static_cast<uint32_t>(copy.size()))};
        Message::Data data(nullptr);
        Message::Data::Check(bytes);
        sets = data.Deserialize(bytes);
    }
    if (sets != 20)
        state.SkipWithError("the data sets were not read");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Message20().size()));
}

// Through the buffer's interface, a virtual call and a lock per byte.
void ParseByteByByte(benchmark::State& state)
{
    auto in = kavex::fuzz::MemoryRing();
    for (char c : Message20())
        in->Push(static_cast<uint8_t>(c));
    unsigned sets = 0;
    for (auto _ : state) {
        Message::Data data(nullptr);
        Message::Data::Check(*in);
        sets = data.Deserialize(*in);
    }
    if (sets != 20)
        state.SkipWithError("the data sets were not read");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Message20().size()));
}

void ParseFloor(benchmark::State& state)
{
    const std::string& message = Message20();
    for (auto _ : state) {
        unsigned char bcc = 0;
        for (std::size_t i = 1; i + 1 < message.size(); ++i)
            bcc = static_cast<unsigned char>(bcc ^ static_cast<unsigned char>(message[i]));
        benchmark::DoNotOptimize(bcc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

const char* const Lines = "1.8.0(001234.5*kWh)\r\n1.8.1(000234.5*kWh)\r\n1.8.2(001000.0*kWh)\r\n32.7.0(230.1*V)\r\n"
                          "31.7.0(5.02*A)\r\n";

void OpenPort(kavex::test::field::PtyLine& line)
{
    try {
        line.port->ReadWrite();
    } catch (const std::exception&) {
    }
}

void Readouts(benchmark::State& state)
{
    kavex::test::PtyPair pty;
    kavex::test::field::PtyLine line(pty);
    kavex::test::field::FieldCore core;
    auto counter = std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false);
    auto links = std::make_unique<CSetupMasterObjects>();
    links->addCounterInput(counter.get(), 1, 0, "1.8.0");
    core.objects.addObject(std::move(counter));
    core.Build();
    CSetupProtocol setup(CSetupProtocol::IEC62056_MASTER, 0, true, 0);
    setup.addSetup(std::make_unique<CSetupGeneralConf>(7, 0, 0, 0, false, false, 0, false, 1000));
    setup.addSetup(std::move(links));
    Channel2 channel(&core, nullptr, SetupNode());
    channel.AddPort(line.port);
    ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
    Master master(&channel, &setup, SetupNode());
    core.Register(master);
    OpenPort(line);
    bench::SimulatorThread<kavex::test::iec62056::MeterSimulator> meter(pty, "7", "/XYZ5Meter 1\r\n", Lines);
    for (auto _ : state) {
        int result = 0;
        while (result == 0) {
            line.port->ReadWrite();
            result = master.Process();
        }
        if (result != 1) {
            state.SkipWithError("a readout failed");
            break;
        }
    }
    state.counters["readouts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void ReadoutsFloor(benchmark::State& state)
{
    kavex::test::PtyPair pty;
    kavex::test::field::PtyLine line(pty);
    OpenPort(line);
    bench::SimulatorThread<kavex::test::iec62056::MeterSimulator> meter(pty, "7", "/XYZ5Meter 1\r\n", Lines);
    const std::string request = "/?7!\r\n";
    const std::string select = "\x06" "050\r\n";
    const std::size_t identification = std::string("/XYZ5Meter 1\r\n").size();
    const std::size_t data = DataMessage(Lines).size();
    auto exchange = [&](const std::string& message, std::size_t answer) {
        line.port->Write(reinterpret_cast<const uint8_t*>(message.data()), static_cast<uint32_t>(message.size()));
        while (line.in->Size() < answer)
            line.port->ReadWrite();
        line.in->Clear();
    };
    for (auto _ : state) {
        exchange(request, identification);
        exchange(select, data);
    }
    state.counters["readouts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(Parse);
BENCHMARK(ParseByteByByte);
BENCHMARK(ParseFloor);
BENCHMARK(Readouts)->UseRealTime();
BENCHMARK(ReadoutsFloor)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench::FieldBenchMain(
        argc, argv,
        {{"parsing, bytes per second", "Parse", "ParseFloor", "bytes_per_second"},
         {"parsing byte by byte through the buffer, bytes per second", "ParseByteByByte", "ParseFloor",
          "bytes_per_second"},
         {"readouts per second", "Readouts", "ReadoutsFloor", "readouts/s"}});
}
