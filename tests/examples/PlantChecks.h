#pragma once
// The checks every example makes from its control centre's side: a station
// interrogation answers exactly the plant's objects, each with its type, its
// value and good quality; a command is confirmed; a change arrives
// spontaneously.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "PeerImage.h"

namespace kavex::test::examples {

// An object the centre should see: its type and value.
struct Expected {
    int type;
    double value;
};
using ExpectedObjects = std::map<int, Expected>;

// What differs between the objects expected and those received: one line
// per object missing, unexpected, of another type or value, or not good.
inline std::string Differences(const ExpectedObjects& expected, const std::map<int, Point>& got)
{
    std::ostringstream out;
    for (const auto& [ioa, e] : expected) {
        const auto g = got.find(ioa);
        if (g == got.end())
            out << ioa << ": missing\n";
        else if (g->second.type != e.type || std::fabs(g->second.value - e.value) > 1e-3 * (1 + std::fabs(e.value)) ||
                 g->second.quality != 0)
            out << ioa << ": type " << g->second.type << " value " << g->second.value << " quality "
                << g->second.quality << ", expected type " << e.type << " value " << e.value << "\n";
    }
    for (const auto& [ioa, g] : got)
        if (expected.count(ioa) == 0)
            out << ioa << ": not expected (type " << g.type << " value " << g.value << ")\n";
    return out.str();
}

// Interrogates the station until its answer is the one expected (devices
// are read only some time after the gateway starts) or the time is up; the
// differences of the last answer (empty: all as expected).
template <class Centre>
std::string InterrogateUntil(Centre& centre, const ExpectedObjects& expected, int timeoutMs = 30000, int ca = 1)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string differences = "no interrogation answered";
    while (std::chrono::steady_clock::now() < deadline) {
        const int done = centre.image.With([&] {
            centre.image.interrogated.clear();
            return centre.image.interrogationsDone;
        });
        centre.Interrogate(ca);
        // A centre whose link to the station failed meanwhile (a busy
        // machine answers late) has lost its request: it asks again, as a
        // centre does after its link is back.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!centre.image.Wait([&] { return centre.image.interrogationsDone > done; },
                               static_cast<int>(std::clamp<long long>(left.count(), 1, 10000)))) {
            differences = "the interrogation was not terminated";
            continue;
        }
        differences = centre.image.With([&] { return Differences(expected, centre.image.interrogated); });
        if (differences.empty())
            return differences;
        // A device's values come with its next poll: wait for any news
        // before asking again.
        const std::size_t seen = centre.image.With([&] { return centre.image.answers.size(); });
        centre.image.Wait([&] { return centre.image.answers.size() > seen; }, 300);
    }
    return differences;
}

// Waits until the centre has a spontaneous value of the object that is the
// one given.
inline bool ArrivesSpontaneously(Image& image, int ioa, double value, int timeoutMs = 15000)
{
    return image.Wait(
        [&] {
            const auto s = image.spontaneous.find(ioa);
            if (s == image.spontaneous.end())
                return false;
            for (const Point& p : s->second)
                if (std::fabs(p.value - value) <= 1e-3 * (1 + std::fabs(value)))
                    return true;
            return false;
        },
        timeoutMs);
}

// The commands the centre got a negative answer to (an interrogation may be
// refused while the gateway starts); empty when there is none.
inline std::string NegativeCommandAnswers(Image& image)
{
    return image.With([&] {
        std::ostringstream out;
        for (const Confirmation& c : image.answers)
            if (c.negative && c.type != C_IC_NA_1)
                out << "type " << c.type << " address " << c.ioa << " cause " << c.cot << "\n";
        return out.str();
    });
}

} // namespace kavex::test::examples
