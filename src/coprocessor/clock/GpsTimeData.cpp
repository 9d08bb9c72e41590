/*
 * Computes the window's statistics in whole microseconds and trims or reorders its entries in
 * place. Because the methods work on the same vector, the order of calls decides the result: the
 * median is meaningful only after SortByOffset, and the smoothing and KeepFirstPart depend on
 * whatever order the entries are in.
 */
#include "coprocessor/clock/GpsTimeData.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include <boost/date_time/posix_time/posix_time_io.hpp>

namespace protocol::Qv7 {

using boost::posix_time::microseconds;

bool OffsetLess(const RttAndOffset& a, const RttAndOffset& b) { return a.offset < b.offset; }
bool RttLess(const RttAndOffset& a, const RttAndOffset& b) { return a.rtt < b.rtt; }

GpsTimeData::GpsTimeData(uint32_t size) : m_maxSize(size) { reserve(size); }

void GpsTimeData::SetMaxSize(uint32_t n)
{
    // A smaller maximum neither removes entries nor frees memory. If it falls below the current
    // count, IsFull stays false until the window is emptied, which EvaluateWindow does right after
    // this call.
    if (m_maxSize < n)
        reserve(n);
    m_maxSize = n;
}

GpsTimeData::Duration GpsTimeData::AverageRtt() const
{
    long long sum = 0;
    for (const auto& e : *this)
        sum += e.rtt.total_microseconds();
    return microseconds(sum / static_cast<long long>(size()));
}

GpsTimeData::Duration GpsTimeData::AverageOffset() const
{
    // The count is cast to a signed type because a negative sum divided by an unsigned size would
    // be converted to a huge positive number.
    return microseconds(SumOffset().total_microseconds() / static_cast<long long>(size()));
}

void GpsTimeData::RemoveRttAbove(const Duration& limit)
{
    erase(std::remove_if(begin(), end(), [&](const RttAndOffset& e) { return e.rtt > limit; }), end());
}

void GpsTimeData::SortByOffset() { std::sort(begin(), end(), OffsetLess); }

GpsTimeData::Duration GpsTimeData::MedianOffset() const
{
    // Odd count: the middle entry; even count: the upper of the two middle
    // entries.
    return (*this)[size() / 2].offset;
}

void GpsTimeData::SortByRtt() { std::sort(begin(), end(), RttLess); }

GpsTimeData::Duration GpsTimeData::SmoothedOffset() const
{
    double e = 0.0;
    // The smoothing starts from zero, so short windows are pulled towards it: one entry of 1000 us
    // gives 100, two give 190.
    for (const auto& entry : *this)
        e = 0.9 * e + 0.1 * static_cast<double>(entry.offset.total_microseconds());
    return microseconds(std::llround(e));
}

GpsTimeData::Duration GpsTimeData::SumOffset() const
{
    long long sum = 0;
    for (const auto& e : *this)
        sum += e.offset.total_microseconds();
    return microseconds(sum);
}

void GpsTimeData::KeepFirstPart()
{
    // For 90 entries this is 59.4, so 59 stay; a single entry rounds to 1 and is kept.
    const auto keep = static_cast<std::size_t>(std::llround(0.66 * static_cast<double>(size())));
    if (keep < size())
        erase(begin() + static_cast<std::ptrdiff_t>(keep), end());
}

void GpsTimeData::KeepOffsetsBetween(const Duration& low, const Duration& high)
{
    const Duration zero = microseconds(0);
    erase(std::remove_if(begin(), end(),
                         [&](const RttAndOffset& e) {
                             // The limits must carry the sign of the offsets to keep. With low =
                             // 100 and high = 500 an offset of 200 stays and -200 goes; keeping
                             // -200 takes low = -100 and high = -500.
                             if (e.offset > zero)
                                 return !(low < e.offset && e.offset < high);
                             return !(high < e.offset && e.offset < low);
                         }),
          end());
}

void GpsTimeData::Print(std::ostream& out) const
{
    out << "[ ";
    for (const auto& e : *this)
        out << "rtt: " << e.rtt << " off: " << e.offset << "; ";
    out << " ]";
}

} // namespace protocol::Qv7
