#pragma once
// The measurement window of the clock discipline: time exchanges with their
// round-trip time and clock offset, and the statistics taken over them.
#include <cstdint>
#include <iosfwd>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "object/model/Object.h"

namespace protocol::Qv7 {

// One exchange: when it began (t0), its round trip, and module clock minus
// local clock.
struct RttAndOffset {
    RttAndOffset() = default;
    RttAndOffset(const boost::posix_time::ptime& t, const boost::posix_time::time_duration& r,
                 const boost::posix_time::time_duration& o)
        : time(t), rtt(r), offset(o)
    {
    }
    boost::posix_time::ptime time;
    boost::posix_time::time_duration rtt{0, 0, 0};
    boost::posix_time::time_duration offset{0, 0, 0};
};

bool OffsetLess(const RttAndOffset& a, const RttAndOffset& b);
bool RttLess(const RttAndOffset& a, const RttAndOffset& b);

// Entries are appended with push_back; the owner tests IsFull after each
// append and empties the window at the end of each cycle. The averages and
// the median need at least one entry.
class GpsTimeData : public std::vector<RttAndOffset>, public Gateway::Object::Object {
public:
    using Duration = boost::posix_time::time_duration;

    explicit GpsTimeData(uint32_t size);

    bool IsFull() const { return size() == m_maxSize; }
    // Room is reserved when the window grows; the entries are kept.
    void SetMaxSize(uint32_t n);
    uint32_t GetMaxSize() const { return m_maxSize; }

    Duration AverageRtt() const;
    Duration AverageOffset() const;
    // Erases the entries whose round trip is strictly longer than limit.
    void RemoveRttAbove(const Duration& limit);
    void SortByOffset();
    // The offset of entry n / 2 (the upper middle one for an even count);
    // meant for a window sorted by offset.
    Duration MedianOffset() const;
    void SortByRtt();
    // Exponential smoothing with weight 0.1 over the entries in order.
    Duration SmoothedOffset() const;
    Duration SumOffset() const;
    // Keeps the first two thirds (rounded) of the entries.
    void KeepFirstPart();
    // Positive offsets are kept when low < offset < high, the others when
    // high < offset < low.
    void KeepOffsetsBetween(const Duration& low, const Duration& high);
    // "[ rtt: <rtt> off: <offset>; ... ]"
    void Print(std::ostream& out) const;

private:
    uint32_t m_maxSize;
};

} // namespace protocol::Qv7
