#pragma once
// Helpers shared by the fill routines of the board setups: the small lookups,
// and the steps every board's fill takes in the same way (the port channels
// with their slave protocols, the walk over the subdevice records, the master
// protocol of a field device, the formula protocol). Where the boards differ,
// the step takes the difference as an argument.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "setup/reader/CQv3Setup.h"
#include "setup/reader/RecordObjects.h"

namespace BoardFill {

// The subdevice port indexes with a meaning of their own.
using Gateway::Setup::Frame::kDidoModulePort;
using Gateway::Setup::Frame::kMainModulePort;
using Gateway::Setup::Frame::kVirtualDevicePort;
constexpr uint32_t kFormulaPort = Gateway::Setup::Frame::kFormulaDevicePort;

using SetupRecords::IsKind;
using SetupRecords::RequiredRecordObject;

// ---- Port channels ----

// The comment of a port channel: always "channel" + port index, or the
// port's own comment when it has one and "channel" + port index otherwise.
enum class PortChannelComment { Numbered, PortCommentFirst };

// The channel of port record port with its port setup and comment, not yet
// in the channel list.
std::unique_ptr<CSetupChannel> MakePortChannel(CQv3Setup& setup, uint32_t port, PortChannelComment comment);

// A channel to a serial device of the board itself (an I/O or clock
// co-processor, a USB link) with its port setup and comment: a device is
// removed after three timeouts and retried after 5 s; isPriority as for
// CSetupChannel.
std::unique_ptr<CSetupChannel> MakeBoardChannel(const CQv3Setup& setup, bool isPriority, const char* comment,
                                                std::unique_ptr<Gateway::Port::PortSetup> portSetup);

// On a slave port: adds the port's slave protocol to channel, and its slave
// links unless it is the configuration protocol. Nothing on a master port.
void AddSlaveProtocol(CQv3Setup& setup, CSetupChannel& channel, uint32_t port);

// ---- Subdevices ----

// A subdevice record that has object records, as the fill walks them.
struct Subdevice {
    uint32_t index;  // subdevice record
    uint32_t port;   // its port index
    uint32_t first;  // its first object record
    uint32_t count;  // its number of object records (never 0)
    bool inUse;
};

// Calls step for every subdevice record with object records, in record order;
// the object records of the subdevices follow one another from record 0.
void ForEachSubdevice(const CQv3Setup& setup, const std::function<void(const Subdevice&)>& step);

// Where the master protocol step differs between the boards.
struct MasterProtocolOptions {
    // Logged when a subdevice's first object record is a DI but the object
    // made from it is not; null: nothing is logged.
    const char* statusNotDigitalWarning = nullptr;
    // Enter the status DI's object comment for its protocol.
    bool statusDiComments = false;
    // Called once the master links are added (before the virtual device's
    // object table); none when empty.
    std::function<void(CSetupChannel& channel, const CSetupProtocol& protocol)> afterLinks;
};

// The master protocols of the field devices, one subdevice at a time: the
// devices are counted per port index for the device index of each protocol,
// and each virtual device gets a channel of its own, kept here until the
// board adds them to the channel list.
class MasterProtocols {
public:
    MasterProtocols(CQv3Setup& setup, MasterProtocolOptions options);

    // A subdevice in use on a master port channel, or a virtual device in
    // use, gets its master protocol: device index, comment (its own, else
    // "protocol" + subdevice index), signal blocking address, status DI
    // (when its first object record is a DI without master address), master
    // links over its other object records, and for a virtual device the
    // object table of its channel "Virtual" + subdevice index. Every
    // subdevice counts as a device of its port.
    void add(const Subdevice& subdevice);
    // The channels of the virtual devices, in subdevice order.
    std::vector<std::unique_ptr<CSetupChannel>> takeVirtualChannels();

private:
    void addProtocol(const Subdevice& subdevice, bool isVirtual);

    CQv3Setup& m_setup;
    MasterProtocolOptions m_options;
    std::map<uint32_t, int32_t> m_deviceCounters;  // devices counted per port index
    std::vector<std::unique_ptr<CSetupChannel>> m_virtualChannels;
};

// ---- The formula protocol ----

// Whether the formula protocol also gets the slave links of the formula port.
enum class FormulaSlaveLinks { No, Yes };

// Adds the formula protocol of subdevice (device number deviceNumber, comment
// "Formula") with its formulas to internalChannel, which takes the comment
// "Formula". Any failure throws std::runtime_error "Formula setup error".
void AddFormulaProtocol(CQv3Setup& setup, CSetupChannel& internalChannel, const Subdevice& subdevice,
                        int32_t deviceNumber, FormulaSlaveLinks slaveLinks);

} // namespace BoardFill
