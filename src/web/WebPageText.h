#pragma once
// Pieces of the operator's page documents that depend on nothing but their
// input: JSON text, the trend ring of one analog input or counter, and the
// one-line meaning of a frame of the protocols the gateway speaks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Gateway::Web {

// Appends the text as a JSON string, quotes included. Control characters
// are escaped; bytes that are no UTF-8 are passed as the Latin-1 character
// of that value, so any setup text stays a valid document.
void AppendJsonString(std::string& out, std::string_view text);
// Appends a finite number: a whole one below 2^53 with all its digits, any
// other with the significant digits given.
void AppendFiniteNumber(std::string& out, double value, int significantDigits);
// Appends the number; NaN and infinities, which JSON cannot hold, as null.
void AppendJsonNumber(std::string& out, double value);

// The value of a query key in a request URI ("k" in "/trend.json?k=AI&i=3"
// gives "AI"); empty when the key is absent.
std::string QueryValue(std::string_view url, std::string_view key);

// The last hour of one point in buckets of kBucketSeconds: a sample whose
// bucket is that of the newest sample replaces it (the bucket keeps its last
// value), any other is appended; with kSamples samples held the oldest goes.
// A point that never changed holds no memory beyond the ring's own object.
class TrendRing {
public:
    static constexpr uint32_t kBucketSeconds = 5;
    static constexpr std::size_t kSamples = 720;  // one hour of 5 s buckets
    struct Sample {
        uint32_t seconds;  // since the epoch
        float value;
    };
    static constexpr std::size_t kBytesPerPoint = kSamples * sizeof(Sample);

    // A sample older than the newest one held is dropped: the ring never
    // goes back in time.
    void Add(uint32_t seconds, float value);
    std::size_t Size() const { return m_size; }
    // The samples, oldest first.
    void CopyTo(std::vector<Sample>& out) const;

private:
    std::unique_ptr<Sample[]> m_samples;
    std::size_t m_first = 0;
    std::size_t m_size = 0;
};

// Which framing a channel's bytes follow, for the traffic view.
enum class FrameFamily { Unknown, Iec104, ModbusTcp, ModbusRtu };

// The meaning of the bytes a port moved at once: one text per frame they
// hold, joined by "; " (for example "I(12,7) M_SP_NA_1 cot 3 ioa 1002" or
// "tid 5 unit 1 fc 3 read holding registers 0 count 10"); fromMaster tells
// a Modbus request from its answer. Empty for a family not decoded; a frame
// cut short says so.
std::string DescribeFrames(FrameFamily family, bool fromMaster, const uint8_t* bytes, std::size_t size);

} // namespace Gateway::Web
