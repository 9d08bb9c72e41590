// libFuzzer target for the pair link's bytes: the input goes to the frame
// reader in pieces whose sizes its first bytes give, and every whole frame
// to the decoder of its type, as a side of a pair takes its partner's bytes;
// then the pair file's reader gets the input as text. Nothing may read
// beyond what it was given, and what a decoder accepts encodes back to the
// same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pair/PairFrame.h"
#include "pair/PairSettings.h"

using namespace Gateway::Pair;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FrameReader reader;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t piece = 1 + data[at] % 64;
        const std::size_t n = piece < size - at ? piece : size - at;
        if (!reader.Push(data + at, n))
            break;
        at += n;
        while (auto frame = reader.Next()) {
            const uint8_t* p = frame->payload.data();
            const std::size_t length = frame->payload.size();
            std::vector<uint8_t> again;
            switch (static_cast<FrameType>(frame->type)) {
            case FrameType::Hello:
                // A hello of another version decodes to its version alone,
                // so only this version's hello encodes back the same.
                if (auto hello = DecodeHello(p, length); hello && hello->version == kPairVersion)
                    AppendHello(again, *hello);
                break;
            case FrameType::Report:
                if (auto report = DecodeReport(p, length))
                    AppendReport(again, *report);
                break;
            case FrameType::Records:
                if (auto records = DecodeRecords(p, length); records && records->size() <= kMaxRecordsPerFrame)
                    AppendRecords(again, *records);
                break;
            case FrameType::Marks:
                if (auto marks = DecodeMarks(p, length); marks && marks->size() <= kMaxMarksPerFrame) {
                    bool bounded = true;
                    for (const ReplicaMark& m : *marks)
                        bounded = bounded && m.ahead.size() <= kMaxAhead;
                    if (bounded)
                        AppendMarks(again, *marks);
                }
                break;
            case FrameType::Restart:
                // No payload: nothing to decode again.
                break;
            case FrameType::Proof:
                // Sealed: its tag is checked with the pair key, which the
                // seal's own tests hold; the reader's framing is what is
                // fuzzed here.
                break;
            }
            if (!again.empty() && std::vector<uint8_t>(again.begin() + kFrameHeader, again.end()) != frame->payload)
                std::abort();
        }
    }
    try {
        ParsePairSettings(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const PairSettingsError&) {
    }
    return 0;
}
