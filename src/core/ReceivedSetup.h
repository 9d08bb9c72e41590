#pragma once
// A binary setup image received in slices from a remote maintenance station.
//
// Each slice names the byte offset of its first byte. A slice at offset 0
// starts a new image; any other slice is taken only when it continues the
// image exactly where it ends, so a lost, repeated or reordered slice can
// never leave a gap or a doubled range in the image. The image never grows
// beyond the largest setup file its length word can describe.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Gateway::Core {

class ReceivedSetup {
public:
    // The length word counts 16-bit words: 65535 words at most.
    static constexpr std::size_t kMaxBytes = 2 * 65535;

    enum class Result {
        Taken,        // appended (offset 0: a new image)
        OutOfOrder,   // the offset is not where the image ends; nothing changed
        TooLarge,     // the image would pass kMaxBytes; nothing changed
    };

    Result Add(uint32_t offset, const uint8_t* bytes, std::size_t count);
    void Clear() { m_image.clear(); }
    bool Empty() const { return m_image.empty(); }
    std::size_t Size() const { return m_image.size(); }
    const std::vector<uint8_t>& Bytes() const { return m_image; }
    // The image is a whole setup file: an even length, a first word equal
    // to the number of words and a last word equal to the setup checksum.
    bool IsComplete() const;

private:
    std::vector<uint8_t> m_image;
};

} // namespace Gateway::Core
