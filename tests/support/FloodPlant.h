#pragma once
// The flood that the page's tests and its benchmark put beside a plant: an
// event generator whose objects change all the time, and station objects
// that never change, so that the plant holds as many objects as asked.

#include <string>

namespace kavex::test {

// Appends to the plant's text (as kavex-setup reads it) the port "bulk"
// and its event-generator device with `generated` changing objects (an
// analog input, a digital input and a counter in turn: the web server
// takes one event of each kind a step; an analog input first, since a
// digital input first would be the generator's link state), then
// `standing` station objects of the three kinds.
inline void AppendFlood(std::string& plant, long generated, long standing)
{
    plant += "\n[[port]]\nname = \"bulk\"\ntype = \"virtual\"\nprotocol = \"event-generator\"\nrole = \"master\"\n"
             "xml = { GeneralInterrogationForwarding = false }\n"
             "\n[[device]]\nname = \"bulk\"\ncomment = \"Generated load\"\nport = \"bulk\"\n"
             "time-sync-forwarding = false\n";
    static const char* const kChanging[] = {"ai", "di", "counter"};
    for (long n = 0; n < generated; ++n)
        plant += std::string("\n  [[device.object]]\n  kind = \"") + kChanging[n % 3] + "\"\n  address = " +
                 std::to_string(200000 + n) + "\n  comment = \"Load " + std::to_string(n) + "\"\n";
    static const char* const kKinds[] = {"di", "ai", "counter"};
    for (long n = 0; n < standing; ++n)
        plant += std::string("\n[[object]]\nkind = \"") + kKinds[n % 3] + "\"\naddress = " +
                 std::to_string(300000 + n) + "\ncomment = \"Station point " + std::to_string(n) + "\"\n";
}

} // namespace kavex::test
