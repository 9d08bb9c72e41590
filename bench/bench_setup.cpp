// Start-up cost of the setup on the RTU board: reading and checking the
// binary setup file, building the setup model from it, and generating the
// XML setup tree, each timed on its own, for the largest setups the file
// format holds. Memory: the heap each step leaves in use, and the peak
// resident size of one whole start-up pass run in a child process.
//
// The plant (see PlantFile): the board's five ports (two IEC 60870-5-101
// slave lines, an IEC 60870-5-101 master line, a Modbus master line and an
// IEC 60870-5-104 slave on TCP/IP), field devices of 512 objects each on the
// two master lines, 200 formulas, and a comment for every object, device and
// port. Object counts:
// - 3400: about the most whose file still fits its 16-bit length word (a file
//   that remote setup can carry);
// - 65535: the limit of the object count field (the reader does not check
//   the length word).
// A further case times the XML generation alone for a setup of 1000 and 4000
// channels (every field device a virtual device with a channel of its own),
// where the cost per channel must stay flat.
//
// The setup tool's rows: kavex-setup's build of the plant's description (as
// show prints it: every port, device and object with its comment) into the
// binary setup and its XML setup, and its show of the binary setup, beside
// the gateway's own reading of the same file (BM_ReadAndVerify). The file
// format counts objects in 16 bits, so 65535 objects is the largest plant a
// setup file holds. Unfair to the tool: build also writes the XML setup and
// compresses the comment block, and show reads the comment block, decodes
// the XML setup and checks that it would write both back the same; the
// gateway's read only reads the records and unpacks the comments.
//
// What a timed step works on is made once per benchmark where the step can
// be repeated on it: the plant files, and the built model whose XML tree is
// made again in every iteration. Building the model changes the read setup,
// so that step reads the file again (untimed) for every iteration; reading
// costs a fifth of building, so this keeps a run short.
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "BenchRuns.h"
#include "setup/boards/CQv3SetupMdx.h"
#include "PlantSetup.h"
#include "setuptool/PlantDescription.h"

extern char** environ;

namespace {

using namespace bench;

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}


// The RTU board's setup whose XML tree can be made again from the same
// model: a setup makes its tree once and keeps it, so the benchmark drops
// the tree between iterations and times each making. The plant files carry
// no XML of their own, so every tree is made from the model alone.
class RemakeableSetup : public CQv3SetupMdx {
public:
    void DropNode()
    {
        if (!m_xmlFromFile.isEmpty())
            throw std::logic_error("the setup file carries XML of its own");
        m_root = SetupNode();
        m_nodesById.clear();
    }
};

// The model of a plant file, read and built once for a benchmark.
std::unique_ptr<RemakeableSetup> BuiltSetup(const std::string& path)
{
    auto setup = ReadSetup<RemakeableSetup>(path);
    setup->fillGatewaySetupStructures();
    return setup;
}

// Heap left in use by each step of one pass, in bytes.
struct StepMemory {
    double read = 0;
    double build = 0;
    double xml = 0;
};

StepMemory MeasureSteps(const std::string& path)
{
    StepMemory m;
    const double start = HeapInUse();
    auto setup = ReadSetup(path);
    const double afterRead = HeapInUse();
    setup->fillGatewaySetupStructures();
    const double afterBuild = HeapInUse();
    setup->GetNode();
    const double afterXml = HeapInUse();
    m.read = afterRead - start;
    m.build = afterBuild - afterRead;
    m.xml = afterXml - afterBuild;
    return m;
}

// One start-up pass (or none) in a fresh process: this program run again
// with --startup-pass=<file> (or --startup-pass=), which prints its own peak
// resident size (VmHWM, kB) when done. A fresh process, because a child's
// peak counts what it inherited. Answers the child's peak in kB, -1 on
// failure.
long ChildPeakKb(const std::string& path, bool run)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const std::string argument = "--startup-pass=" + (run ? path : std::string());
    char* const argv[] = {const_cast<char*>("bench_setup"), const_cast<char*>(argument.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::atol(out.c_str());
}

// The child's side of ChildPeakKb.
int StartupPass(const std::string& path)
{
    if (!path.empty()) {
        auto setup = ReadSetup(path);
        setup->fillGatewaySetupStructures();
        setup->GetNode();
    }
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 1;
    char line[256];
    long peak = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld", &peak) == 1)
            break;
    std::fclose(status);
    std::printf("%ld\n", peak);
    return peak < 0 ? 1 : 0;
}

void SetMemoryCounters(benchmark::State& state, const std::string& path, double stepBytes)
{
    state.counters["objects"] = static_cast<double>(state.range(0));
    state.counters["file_kB"] = static_cast<double>(PlantFile(static_cast<uint32_t>(state.range(0))).Build().size()) / 1024;
    state.counters["heap_kept_kB"] = stepBytes / 1024;
    const long base = ChildPeakKb(path, false);
    const long peak = ChildPeakKb(path, true);
    state.counters["pass_peak_rss_kB"] = static_cast<double>(peak);
    state.counters["pass_peak_over_base_kB"] = static_cast<double>(peak - base);
}

void BM_ReadAndVerify(benchmark::State& state)
{
    const std::string& path = PlantPath(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<CQv3SetupMdx>();
        state.ResumeTiming();
        setup->ReadSetupFromBinaryFile(path.c_str());
        state.PauseTiming();
        setup.reset();
        state.ResumeTiming();
    }
    SetMemoryCounters(state, path, MeasureSteps(path).read);
}

void BM_BuildModel(benchmark::State& state)
{
    const std::string& path = PlantPath(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = ReadSetup(path);
        state.ResumeTiming();
        setup->fillGatewaySetupStructures();
        state.PauseTiming();
        benchmark::DoNotOptimize(setup->getChannelCount());
        setup.reset();
        state.ResumeTiming();
    }
    SetMemoryCounters(state, path, MeasureSteps(path).build);
}

void BM_GenerateXml(benchmark::State& state)
{
    const std::string& path = PlantPath(static_cast<uint32_t>(state.range(0)));
    auto setup = BuiltSetup(path);
    for (auto _ : state) {
        state.PauseTiming();
        setup->DropNode();
        state.ResumeTiming();
        benchmark::DoNotOptimize(setup->GetNode().nChildNode());
    }
    setup.reset();
    SetMemoryCounters(state, path, MeasureSteps(path).xml);
}

// The three steps together, as the core runs them at every start.
void BM_WholeStartupPass(benchmark::State& state)
{
    const std::string& path = PlantPath(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        auto setup = ReadSetup(path);
        setup->fillGatewaySetupStructures();
        benchmark::DoNotOptimize(setup->GetNode().nChildNode());
        state.PauseTiming();
        setup.reset();
        state.ResumeTiming();
    }
    const StepMemory m = MeasureSteps(path);
    SetMemoryCounters(state, path, m.read + m.build + m.xml);
}

// Every field device a virtual device of 4 objects, with a channel each:
// 4200 objects give 1000 such channels, 16200 give 4000.
void BM_GenerateXmlManyChannels(benchmark::State& state)
{
    const std::string& path = PlantPath(static_cast<uint32_t>(state.range(0)), 4, true);
    auto setup = BuiltSetup(path);
    state.counters["channels"] = setup->getChannelCount();
    for (auto _ : state) {
        state.PauseTiming();
        setup->DropNode();
        state.ResumeTiming();
        benchmark::DoNotOptimize(setup->GetNode().nChildNode());
    }
}
std::string FileText(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

void BM_ToolShow(benchmark::State& state)
{
    const std::string file = FileText(PlantPath(static_cast<uint32_t>(state.range(0))));
    const Gateway::SetupTool::Bytes bytes(file.begin(), file.end());
    std::size_t size = 0;
    for (auto _ : state)
        size = Gateway::SetupTool::ShowSetup(bytes).size();
    state.counters["objects"] = static_cast<double>(state.range(0));
    state.counters["description_kB"] = static_cast<double>(size) / 1024;
}

void BM_ToolBuild(benchmark::State& state)
{
    const std::string file = FileText(PlantPath(static_cast<uint32_t>(state.range(0))));
    const std::string description = Gateway::SetupTool::ShowSetup(Gateway::SetupTool::Bytes(file.begin(), file.end()));
    bool same = false;
    for (auto _ : state) {
        const auto built = Gateway::SetupTool::BuildPlant(description, "plant.toml", ".");
        same = std::string(built.setup.begin(), built.setup.end()) == file;
    }
    if (!same)
        state.SkipWithError("the built file is not the plant's");
    state.counters["objects"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ToolBuild)->Arg(3400)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolShow)->Arg(3400)->Arg(65535)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_GenerateXmlManyChannels)->Arg(4200)->Arg(16200)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ReadAndVerify)->Arg(3400)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildModel)->Arg(3400)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateXml)->Arg(3400)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeStartupPass)->Arg(3400)->Arg(65535)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Production logs at warning level and above; the setup's debug and
    // trace lines are not what is measured.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    const std::string passOption = "--startup-pass=";
    if (argc == 2 && std::string(argv[1]).compare(0, passOption.size(), passOption) == 0)
        return StartupPass(std::string(argv[1]).substr(passOption.size()));
    // The smoke run: the smaller plant of each.
    bench::Initialize(&argc, argv, "/(3400|4200)$");
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
