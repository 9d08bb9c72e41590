// libFuzzer target for the station's page's readers of outside bytes: the
// first byte picks the framing, the rest is what a port moved, described as
// its frames both ways; the same bytes as a request URI give their query
// values, and as a text their JSON string, which must stay a valid one
// (quoted, no raw control byte, well-formed UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/WebPageText.h"

using namespace Gateway::Web;

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckJsonString(const std::string& json)
{
    Check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        Check(c >= 0x20 && c != 0x7F);
        if (c == '\\') {
            ++i;
            continue;
        }
        Check(c != '"');
        if (c < 0x80)
            continue;
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        Check(c >= 0xC2 && c < 0xF5 && i + length < json.size());
        for (std::size_t k = 1; k < length; ++k)
            Check((static_cast<unsigned char>(json[i + k]) & 0xC0) == 0x80);
        i += length - 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const FrameFamily kFamilies[] = {FrameFamily::Unknown, FrameFamily::Iec104, FrameFamily::ModbusTcp,
                                            FrameFamily::ModbusRtu};
    const FrameFamily family = kFamilies[data[0] % 4];
    const uint8_t* bytes = data + 1;
    const std::size_t n = size - 1;
    DescribeFrames(family, true, bytes, n);
    DescribeFrames(family, false, bytes, n);
    const std::string_view text(reinterpret_cast<const char*>(bytes), n);
    QueryValue(text, "k");
    QueryValue(text, "after");
    std::string json;
    AppendJsonString(json, text);
    CheckJsonString(json);
    return 0;
}
