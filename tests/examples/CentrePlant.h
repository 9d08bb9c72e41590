#pragma once
// Plants the tests write as text, served to a 104 control centre
// (lib60870-C): the head each such plant starts with, its centre's port, and
// a fixture that builds and starts the plant and connects the centre.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ExamplePlant.h"
#include "IecPeers.h"

namespace kavex::test::examples {

// The head of a plant: the board's address and the description's version,
// the time zone UTC and the interface eth0. `general` adds keys to
// [general], one "key = value" a line.
inline std::string PlantHead(const std::string& general = "")
{
    return "[general]\nip-address = \"192.168.0.111/24\"\nconfiguration-version = 4\n" + general +
           R"(
[xml]
timezone = "UTC0"

[[xml.interface]]
name = "eth0"
address = "192.168.0.111"
netmask = "255.255.255.0"
)";
}

// The keys of a plant's [general] that wait for the devices' first answers
// and name a default gateway.
inline std::string GatewayAndInitialisation()
{
    return "default-gateway = \"192.168.0.1\"\ninitialization-timeout = \"2 s\"\n";
}

// The 104 controlled station "scada" a control centre connects to: common
// address 1 in two octets, object addresses in three.
inline std::string ScadaPort()
{
    return "\n[[port]]\nname = \"scada\"\ntype = \"tcp-server\"\ntcp-port = 2404\nprotocol = \"iec104\"\n"
           "role = \"slave\"\nlink-address = 1\nasdu-address = 1\nasdu-address-length = 2\n"
           "object-address-length = 3\n";
}

// A plant of the test's own with a 104 control centre on its port "scada".
class CentrePlant : public ExamplePlant {
protected:
    // Builds the description with the test's TCP ports (the centre's is
    // added) and serial lines, starts the gateway and connects the centre.
    // environment: entries added to the gateway's environment.
    void ServeCentre(const std::string& description, std::map<std::string, uint16_t> tcpPorts,
                     const std::map<int, std::string>& serialLines = {},
                     const std::vector<std::string>& environment = {})
    {
        const uint16_t scada = ListenPort();
        tcpPorts["scada"] = scada;
        BuildText(description, tcpPorts, serialLines);
        Start({scada}, environment);
        centre = std::make_unique<Centre104>(scada);
        ASSERT_TRUE(centre->Connect()) << gateway->Out();
    }
    void TearDown() override
    {
        centre.reset();
        ExamplePlant::TearDown();
    }

    std::unique_ptr<Centre104> centre;
};

} // namespace kavex::test::examples
