#pragma once
// What the tables of commands and of quality share: a plant of one Modbus
// TCP device served to a 104 centre and on the page (with a login), the
// values the device was written, and the page's browser (curl with one
// session).
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "CentrePlant.h"
#include "CommandOutput.h"

namespace kavex::test::examples {

// The head of the tables' plant: the device's port (Modbus TCP, its keys
// given), the centre's and the page's ports (the page's login operator /
// s3cret), the device (unit 1), then the objects given, each "kind = ..."
// text indented under its [[device.object]]; scadaKeys: keys added to the
// centre's port.
inline std::string RoadTablePlant(const std::string& devicePortKeys, const std::string& objects,
                                  const std::string& scadaKeys = "")
{
    std::string plant = PlantHead(GatewayAndInitialisation()) +
                        "\n[[port]]\nname = \"device\"\ntype = \"tcp-client\"\nremote-address = \"192.168.0.60\"\n"
                        "tcp-port = 502\nprotocol = \"modbus\"\nrole = \"master\"\n" +
                        devicePortKeys + ScadaPort() + scadaKeys + R"(
[[port]]
name = "web"
type = "tcp-server"
tcp-port = 80
protocol = "web-server"
role = "slave"
web-user = "operator"
web-password-ha1 = "ed8e8cfce0fc3360a3d1d80588534fb9"

[[device]]
name = "device"
port = "device"
link-address = 1
)";
    return plant + objects;
}

// One object of the device: its address and keys (one "key = value" a line).
inline std::string DeviceObject(int address, const std::string& keys)
{
    return "\n  [[device.object]]\n  address = " + std::to_string(address) + "\n  " +
           std::regex_replace(keys, std::regex("\n(?!$)"), "\n  ");
}

// The write requests to an output among the frames (Modbus TCP: MBAP
// header, then the PDU): each written value, a coil as 1 or 0, a pair of
// coils as its two bits.
inline std::vector<int> Writes(const std::vector<std::vector<uint8_t>>& frames, std::size_t from, uint16_t element)
{
    std::vector<int> values;
    for (std::size_t i = from; i < frames.size(); ++i) {
        const auto& f = frames[i];
        if (f.size() < 12 || ((f[8] << 8) | f[9]) != element)
            continue;
        const int value = (f[10] << 8) | f[11];
        if (f[7] == 5)
            values.push_back(value == 0xFF00 ? 1 : 0);
        else if (f[7] == 6)
            values.push_back(value);
        else if (f[7] == 15 && f.size() >= 14)
            values.push_back(f[13] & 3);
    }
    return values;
}

// The page's browser: curl with the login and one session (its cookie jar).
class PageBrowser {
public:
    PageBrowser(uint16_t port, const std::string& jar) : m_port(port), m_jar(jar) {}
    // What curl wrote to stdout for the target, with the arguments before it.
    std::string Curl(const std::string& arguments, const std::string& target) const
    {
        return kavex::test::CommandOutput("curl -s --max-time 10 --digest -u operator:s3cret -c " + m_jar + " -b " +
                                          m_jar + " " + arguments + " 'http://127.0.0.1:" + std::to_string(m_port) +
                                          target + "'");
    }
    // The object states document.
    std::string States() const { return Curl("", "/qv7event.xml?gi=true&qh=0"); }

private:
    uint16_t m_port;
    std::string m_jar;
};

} // namespace kavex::test::examples
