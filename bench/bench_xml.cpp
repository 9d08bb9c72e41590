// The XML parser and writer side by side with pugixml (and libxml2's DOM
// parser) on the same documents: the setup tree the gateway itself makes
// for a large plant (about 110 KB, nested, no entities; argument 0) and
// generated setup documents of 2.5 MB and 25 MB.
//
// First parse: the gateway parses its setup once, at start-up, in a process
// whose allocator has its default settings and has handed out little yet.
// Pairs of child processes (ours, then pugixml) each read the gateway's own
// setup and time one parse of it; the summary prints ours / pugixml per
// pair.
//
// Parse: text to tree and the tree freed again, inside the timed loop for
// every parser, each given the text and its length. Each parser keeps its
// own copy of the text's strings: ours copies the text into its arena (and
// stops at a NUL byte in it, which it looks for on the way), pugixml is
// given the text with load_buffer, which copies the text and parses the
// copy in place, libxml2 allocates its nodes and strings. Ours also keeps
// the declaration and the comment, folds the ASCII case of nothing (names
// are compared without case later) and trims the blanks around texts;
// pugixml is asked to keep the declaration and the comment too
// (parse_default | parse_declaration | parse_comments), so both trees hold
// the same content. pugixml's parse_default also turns
// CR LF into LF and blanks in attribute values into spaces, which ours does
// not do; the documents have neither, so that costs it a test per byte and
// nothing more.
//
// Memory: the heap the tree holds once parsed, per byte of text.
//
// Write: the tree back to formatted text (one element per line, tab
// indents) in memory. Ours answers a malloc'ed string it sizes first;
// pugixml writes through an xml_writer into a std::string whose capacity is
// kept from one iteration to the next, which spares it the growth of the
// string (in its favour).
//
// Each benchmark runs five times, interleaved with the others (BenchRuns.h),
// each run after a warm-up of its own (the repetitions share the iteration
// count the first one chose, so a cold first run would spoil them all); the
// summary prints the median and the range of the five ratios.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <pugixml.hpp>

#include "BenchRuns.h"
#include "PlantSetup.h"
#include "object/xml/XMLNode.h"

extern char** environ;

namespace {

// A formatted setup of `objects` objects: channels of 10 devices of 100
// objects, each object with attributes and child elements, as the setup
// files of a large station. 10,000 objects make 2.5 MB of text.
std::string makeSetupText(int objects)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- generated setup -->\n"
                    "<Setup device=\"gw1\" version=\"19062\">\n";
    char line[512];
    int object = 0;
    for (int c = 0; object < objects; ++c) {
        std::snprintf(line, sizeof line, "\t<Channel id=\"ch%d\" port=\"com%d\" enabled=\"1\" master=\"1\">\n", c, c);
        s += line;
        for (int d = 0; d < 10 && object < objects; ++d) {
            std::snprintf(line, sizeof line,
                          "\t\t<Device id=\"dev%d.%d\" address=\"%d\" protocol=\"iec101-master\" timeout=\"1000\">\n"
                          "\t\t\t<Objects>\n",
                          c, d, d + 1);
            s += line;
            for (int o = 0; o < 100 && object < objects; ++o, ++object) {
                std::snprintf(line, sizeof line,
                              "\t\t\t\t<Object id=\"DI%05d\" type=\"DI\" address=\"%d\" ioa=\"%d\" group=\"%d\" "
                              "inverted=\"0\" events=\"1\">\n"
                              "\t\t\t\t\t<Name>Feeder %d breaker position</Name>\n"
                              "\t\t\t\t\t<Scale>1.000</Scale>\n"
                              "\t\t\t\t\t<Comment>Bay %d &amp; line %d, &lt;closed&gt; when set</Comment>\n"
                              "\t\t\t\t</Object>\n",
                              object, o, 1000 + object, o % 16, object, d, o);
                s += line;
            }
            s += "\t\t\t</Objects>\n\t\t</Device>\n";
        }
        s += "\t</Channel>\n";
    }
    s += "</Setup>\n";
    return s;
}

// The setup tree the gateway itself makes from a binary setup file (the
// plant of the setup benchmark), written as formatted text: nested elements
// with attributes, no entities. kGatewayPlant objects make about 110 KB.
constexpr int kGatewayDocument = 0;
constexpr uint32_t kGatewayPlant = 700;

std::string gatewaySetupText()
{
    auto setup = bench::ReadSetup(bench::PlantPath(kGatewayPlant, 4, true));
    setup->fillGatewaySetupStructures();
    int size = 0;
    char* text = setup->GetNode().createXMLString(1, &size);
    std::string copy(text, static_cast<std::size_t>(size));
    freeXMLString(text);
    return copy;
}

// The document of a benchmark argument: kGatewayDocument, or a generated
// setup of that many objects.
const std::string& setupText(int objects)
{
    static std::map<int, std::string> texts;
    auto it = texts.find(objects);
    if (it == texts.end())
        it = texts.emplace(objects, objects == kGatewayDocument ? gatewaySetupText() : makeSetupText(objects)).first;
    return it->second;
}

std::size_t heapInUse()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void setDocumentCounters(benchmark::State& state, const std::string& text, std::size_t before, std::size_t after)
{
    state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["mem_per_byte"] = static_cast<double>(after - before) / static_cast<double>(text.size());
}

// ---- parse and free ----

void BM_ParseOurs(benchmark::State& state)
{
    const std::string& text = setupText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        XMLResults r;
        XMLNode setup = XMLNode::parseString(text.data(), text.size(), "Setup", &r);
        if (r.error != eXMLErrorNone)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(setup.nChildNode());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));

    std::size_t before = heapInUse();
    XMLNode setup = XMLNode::parseString(text.data(), text.size(), "Setup", nullptr);
    setDocumentCounters(state, text, before, heapInUse());
}

constexpr unsigned kPugiParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments;

void BM_ParsePugixml(benchmark::State& state)
{
    const std::string& text = setupText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), kPugiParse, pugi::encoding_utf8);
        if (!r)
            state.SkipWithError("pugixml parse failed");
        benchmark::DoNotOptimize(doc.child("Setup").first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));

    std::size_t before = heapInUse();
    {
        pugi::xml_document doc;
        doc.load_buffer(text.data(), text.size(), kPugiParse, pugi::encoding_utf8);
        setDocumentCounters(state, text, before, heapInUse());
    }
}

// XML_PARSE_NOBLANKS drops blank text nodes as ours does.
void BM_ParseLibxml2(benchmark::State& state)
{
    const std::string& text = setupText(static_cast<int>(state.range(0)));
    xmlInitParser();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "setup.xml", nullptr, XML_PARSE_NOBLANKS);
        if (!doc)
            state.SkipWithError("libxml2 parse failed");
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));

    std::size_t before = heapInUse();
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "setup.xml", nullptr, XML_PARSE_NOBLANKS);
    setDocumentCounters(state, text, before, heapInUse());
    xmlFreeDoc(doc);
}

// ---- write ----

void BM_WriteOurs(benchmark::State& state)
{
    const std::string& text = setupText(static_cast<int>(state.range(0)));
    XMLNode setup = XMLNode::parseString(text.c_str(), "Setup", nullptr);
    int size = 0;
    for (auto _ : state) {
        char* out = setup.createXMLString(1, &size);
        benchmark::DoNotOptimize(out);
        freeXMLString(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void BM_WritePugixml(benchmark::State& state)
{
    const std::string& text = setupText(static_cast<int>(state.range(0)));
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size(), kPugiParse, pugi::encoding_utf8);
    pugi::xml_node setup = doc.child("Setup");
    StringWriter writer;
    for (auto _ : state) {
        writer.out.clear();
        setup.print(writer, "\t", pugi::format_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(writer.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(writer.out.size()));
}

constexpr int kDocuments[] = {kGatewayDocument, 10000, 100000};

void registerAll()
{
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&);
    };
    const Entry entries[] = {
        {"parse/ours", BM_ParseOurs},   {"parse/pugixml", BM_ParsePugixml}, {"parse/libxml2", BM_ParseLibxml2},
        {"write/ours", BM_WriteOurs},   {"write/pugixml", BM_WritePugixml},
    };
    for (const Entry& e : entries)
        for (int objects : kDocuments)
            benchmark::RegisterBenchmark(e.name, e.fn)
                ->Arg(objects)
                ->Unit(benchmark::kMillisecond)
                ->MinWarmUpTime(bench::MinTime(0.1))
                ->MinTime(bench::MinTime(0.4));
}

// ---- summary ----

void printSummary(const bench::RunCollector& c)
{
    std::printf("\n%-6s %-8s %-8s %11s %11s %22s %9s %9s\n", "", "doc", "peer", "ours MB/s", "peer MB/s",
                "ratio median [range]", "ours mem", "peer mem");
    for (const char* op : {"parse", "write"}) {
        for (const char* peer : {"pugixml", "libxml2"}) {
            for (int objects : kDocuments) {
                const std::string suffix = "/" + std::to_string(objects);
                std::vector<double> ours = c.Counter(std::string(op) + "/ours" + suffix, "bytes_per_second");
                std::vector<double> other = c.Counter(std::string(op) + "/" + peer + suffix, "bytes_per_second");
                bench::Ratio ratio = bench::RatioOf(ours, other);
                if (!ratio.valid)
                    continue;
                char docName[32];
                std::snprintf(docName, sizeof docName, "%.1f MB", static_cast<double>(setupText(objects).size()) / 1e6);
                char range[64];
                std::snprintf(range, sizeof range, "%.2f [%.2f-%.2f]", ratio.median, ratio.low, ratio.high);
                std::printf("%-6s %-8s %-8s %11.0f %11.0f %22s", op, docName, peer, bench::Median(ours) / 1e6,
                            bench::Median(other) / 1e6, range);
                if (std::string(op) == "parse")
                    std::printf(" %8.2fx %8.2fx",
                                bench::Median(c.Counter(std::string(op) + "/ours" + suffix, "mem_per_byte")),
                                bench::Median(c.Counter(std::string(op) + "/" + peer + suffix, "mem_per_byte")));
                std::printf("\n");
            }
        }
    }
    std::printf("(ratio: ours / peer of each pair of interleaved runs; mem: heap held by the tree per byte of text)\n");
}

// ---- first parse in a fresh process ----

// One parse of the document in path by parser ("ours" or "pugixml"), timed
// in this process, whose allocator has its default settings and has served
// nothing yet but the reading of the text: the gateway's start-up case.
int firstParse(const std::string& parser, const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 1;
    std::string text;
    char block[65536];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, n);
    std::fclose(file);
    const auto start = std::chrono::steady_clock::now();
    bool parsed = false;
    if (parser == "ours") {
        XMLResults r;
        XMLNode setup = XMLNode::parseString(text.data(), text.size(), "Setup", &r);
        parsed = r.error == eXMLErrorNone && setup.nChildNode() > 0;
    } else {
        pugi::xml_document doc;
        parsed = doc.load_buffer(text.data(), text.size(), kPugiParse, pugi::encoding_utf8) &&
                 doc.child("Setup").first_child();
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", us);
    return parsed ? 0 : 1;
}

// Microseconds of one first parse in a new process of this program.
double spawnFirstParse(const char* parser, const std::string& path)
{
    int out[2];
    if (pipe(out) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string parserArg = std::string("--first-parse=") + parser;
    const std::string documentArg = "--document=" + path;
    char* args[] = {const_cast<char*>("bench_xml"), const_cast<char*>(parserArg.c_str()),
                    const_cast<char*>(documentArg.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char text[64] = {};
    const ssize_t n = spawned == 0 ? read(out[0], text, sizeof text - 1) : 0;
    close(out[0]);
    int status = 1;
    if (spawned == 0)
        waitpid(pid, &status, 0);
    return n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::atof(text) : 0;
}

// Pairs of first parses of the gateway's own setup, ours and pugixml's in
// turn, each in a fresh process; ours / pugixml per pair.
void printFirstParses(int pairs)
{
    char pattern[] = "/tmp/bench_xml.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        return;
    const std::string& text = setupText(kGatewayDocument);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::vector<double> ours, peer;
    for (int i = 0; written && i < pairs; ++i) {
        ours.push_back(spawnFirstParse("ours", pattern));
        peer.push_back(spawnFirstParse("pugixml", pattern));
    }
    std::remove(pattern);
    const bench::Ratio ratio = bench::RatioOf(ours, peer);
    if (!ratio.valid)
        return;
    std::printf("\nFirst parse of the gateway's own %.0f KB setup in a fresh process (default allocator settings),\n"
                "%d pairs: ours %.0f us, pugixml %.0f us; ours / pugixml %.2f [%.2f-%.2f] (time)\n",
                static_cast<double>(text.size()) / 1e3, pairs, bench::Median(ours), bench::Median(peer), ratio.median,
                ratio.low, ratio.high);
}

} // namespace

int main(int argc, char** argv)
{
    // A child run for the first parse: before anything else touches the
    // allocator's settings.
    if (argc == 3 && std::strncmp(argv[1], "--first-parse=", 14) == 0 && std::strncmp(argv[2], "--document=", 11) == 0)
        return firstParse(argv[1] + 14, argv[2] + 11);
    // Keep freed memory in the process for every parser: otherwise what one
    // benchmark frees changes glibc's dynamic mmap and trim thresholds for the
    // next, and the results depend on the order of the benchmarks and on the
    // kernel's page zeroing rather than on the parsers.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    registerAll();
    bench::RunCollector collector;
    // The smoke run: the smallest document.
    int status = bench::RunInterleaved(argc, argv, collector, "/0/");
    if (status == 0) {
        printSummary(collector);
        printFirstParses(9);
    }
    return status;
}
