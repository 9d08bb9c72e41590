// libFuzzer target for the FT1.2 frame search of the serial IEC links. The
// first input byte picks the link-address length (1 or 2 octets) and the
// piece size in which the octets arrive; the rest is the line.
//
// The line is searched once whole and once in those pieces: both must find
// the same frames and keep the same incomplete rest. Every frame found has
// the length its kind and L give, lies in the line after the frame before
// it, and encodes back to the same octets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "iec/ft12/Ft12.h"
#include "iec/ft12/Ft12Stream.h"

using namespace Iec::Ft12;

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckFrame(const FoundFrame& f, uint32_t addressLength)
{
    Check(f.octets.size() == f.frame.length);
    uint8_t out[kMaxFrame];
    switch (f.frame.kind) {
    case Kind::Single:
        Check(f.octets.size() == 1 && f.octets[0] == kSingleAck);
        break;
    case Kind::Fixed: {
        const std::size_t n = EncodeFixed(f.frame.control, f.frame.address, addressLength, out, sizeof out);
        Check(std::vector<uint8_t>(out, out + n) == f.octets);
        break;
    }
    case Kind::Variable: {
        Check(f.frame.asduOffset + f.frame.asduLength + 2 == f.frame.length);
        const std::size_t n = EncodeVariable(f.frame.control, f.frame.address, addressLength,
                                             f.octets.data() + f.frame.asduOffset, f.frame.asduLength, out,
                                             sizeof out);
        Check(std::vector<uint8_t>(out, out + n) == f.octets);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t addressLength = (data[0] & 0x80) ? 2 : 1;
    const std::size_t piece = (data[0] & 0x7F) + 1;
    const uint8_t* line = data + 1;
    const std::size_t length = size - 1;

    StreamScanner whole(addressLength);
    std::vector<FoundFrame> expected;
    whole.Feed(line, length, expected);

    StreamScanner split(addressLength);
    std::vector<FoundFrame> found;
    for (std::size_t at = 0; at < length; at += piece)
        split.Feed(line + at, piece < length - at ? piece : length - at, found);

    Check(found.size() == expected.size());
    std::size_t searchFrom = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        Check(found[i].octets == expected[i].octets);
        CheckFrame(expected[i], addressLength);
        // The frame lies in the line, after the one before it.
        bool located = false;
        for (std::size_t at = searchFrom; at + expected[i].octets.size() <= length && !located; ++at) {
            if (std::equal(expected[i].octets.begin(), expected[i].octets.end(), line + at)) {
                searchFrom = at + expected[i].octets.size();
                located = true;
            }
        }
        Check(located);
    }
    Check(split.Pending() == whole.Pending());
    return 0;
}
