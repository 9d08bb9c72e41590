// Parsing speed and memory of the XML parser on a generated setup of 10,000
// objects, side by side with libxml2's DOM parser on the same text.
#include <malloc.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include "object/xml/XMLNode.h"

namespace {

// A formatted setup: 10 channels x 10 devices x 100 objects, each object with
// attributes and child elements, as the setup files of a large station.
const std::string& setupText()
{
    static const std::string text = [] {
        std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- generated setup -->\n"
                        "<Setup device=\"gw1\" version=\"19062\">\n";
        char line[512];
        int object = 0;
        for (int c = 0; c < 10; ++c) {
            std::snprintf(line, sizeof line, "\t<Channel id=\"ch%d\" port=\"com%d\" enabled=\"1\" master=\"1\">\n", c, c);
            s += line;
            for (int d = 0; d < 10; ++d) {
                std::snprintf(line, sizeof line,
                              "\t\t<Device id=\"dev%d.%d\" address=\"%d\" protocol=\"iec101-master\" timeout=\"1000\">\n"
                              "\t\t\t<Objects>\n",
                              c, d, d + 1);
                s += line;
                for (int o = 0; o < 100; ++o, ++object) {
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
    }();
    return text;
}

std::size_t heapInUse()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_ParseOurs(benchmark::State& state)
{
    const std::string& text = setupText();
    for (auto _ : state) {
        XMLResults r;
        XMLNode setup = XMLNode::parseString(text.c_str(), "Setup", &r);
        if (r.error != eXMLErrorNone)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(setup.nChildNode());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));

    // Memory held by the parsed tree, relative to the size of the text.
    std::size_t before = heapInUse();
    XMLNode setup = XMLNode::parseString(text.c_str(), "Setup", nullptr);
    std::size_t after = heapInUse();
    state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["mem_per_doc"] = static_cast<double>(after - before) / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseOurs)->Unit(benchmark::kMillisecond);

// Argument: libxml2's parser options; 0 keeps whitespace-only text nodes,
// XML_PARSE_NOBLANKS drops them as our parser does.
void BM_ParseLibxml2(benchmark::State& state)
{
    const std::string& text = setupText();
    const int options = static_cast<int>(state.range(0));
    xmlInitParser();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "setup.xml", nullptr, options);
        if (!doc)
            state.SkipWithError("libxml2 parse failed");
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));

    std::size_t before = heapInUse();
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "setup.xml", nullptr, options);
    std::size_t after = heapInUse();
    xmlFreeDoc(doc);
    state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["mem_per_doc"] = static_cast<double>(after - before) / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLibxml2)->Arg(0)->Arg(XML_PARSE_NOBLANKS)->Unit(benchmark::kMillisecond);

void BM_WriteOurs(benchmark::State& state)
{
    const std::string& text = setupText();
    XMLNode setup = XMLNode::parseString(text.c_str(), "Setup", nullptr);
    int size = 0;
    for (auto _ : state) {
        char* out = setup.createXMLString(1, &size);
        benchmark::DoNotOptimize(out);
        freeXMLString(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Keep freed memory in the process for both parsers: otherwise what one
    // benchmark frees changes glibc's dynamic mmap and trim thresholds for the
    // next, and the results depend on the order of the benchmarks and on the
    // kernel's page zeroing rather than on the parsers.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
