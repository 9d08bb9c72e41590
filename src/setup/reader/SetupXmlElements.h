#pragma once
// The elements of the XML setup that describe a channel and its protocols,
// written from plain values that the gateway's generation fills from its
// setup model, and the rules by which the core finds them again: a channel
// element's number and a protocol's place in it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "object/setup/SetupNode.h"

class CSetupBase;
class CSetupChannel;

namespace Gateway::Setup::Xml {

// The number of the "Channel" element the gateway reads for the channel at
// position index of its channel list: the position itself, one more for the
// internal channel, whose first protocol is the formula protocol.
uint32_t ChannelNumber(const CSetupChannel& channel, uint32_t index);

// Where the XML setup holds a protocol: the number of its channel element and
// its position there ("dev_<channel>_<position>", "prot_<channel>_<position>").
struct ProtocolPlace {
    uint32_t channel = 0;
    uint32_t position = 0;
};

// The place of each device's protocol in the setup model's channels, by the
// subdevice record it was made for (field, virtual and formula devices).
std::map<uint32_t, ProtocolPlace> DevicePlaces(const CSetupBase& setup);

// What a channel element says besides its ports and devices.
struct ChannelValues {
    std::string comment;
    uint32_t initializationTimeout = 0;  // seconds
    int32_t redundancyGroup = -1;        // -1: none
    bool priority = false;
};

// Sets the channel element's "comment" and appends "InitializationTimeout",
// "RedundancyGroupIndex" (with a group) and "PriorityChannel".
void WriteChannelValues(SetupNode& channel, const ChannelValues& values);

// What a protocol element says.
struct ProtocolValues {
    std::string comment;
    int32_t signalBlockingAddress = -1;  // -1: none
    uint32_t type = 0;
    bool master = false;
    uint32_t subVersion = 0;
    // A protocol with a general block has an address, a communication delay
    // and a polling timeout.
    bool general = true;
    uint32_t linkAddress = 0;
    uint32_t linkAddressLength = 1;
    std::optional<uint32_t> causeOfTransmissionLength;  // none: the protocol's own
    uint32_t asduAddress = 0, asduAddressLength = 0, objectAddressLength = 0;
    uint32_t communicationDelayMs = 0, pollingTimeoutMs = 0;
    uint32_t timeSyncIntervalSec = 0;  // 0: time sync off
    // A controlled station (101 or 104 slave) whose port takes its centre's
    // time: TimeSync is enabled without an interval.
    bool takesTime = false;
    int32_t timeSyncCorrectionMs = 0;
    uint32_t timeoutRemoveCount = 0, timeoutRemoveTimeSec = 0;
    bool replaceTime = false;
    // Further elements (name, text; an empty text makes an empty element),
    // written after the address.
    std::vector<std::pair<std::string, std::string>> elements;
};

// Sets the protocol element's "comment" and appends its children:
// "SignalBlockingAddress", "Address", the further elements,
// "CommunicationDelay", "PollingTimeout", "TimeSync", "TimeoutRemoveCount",
// "TimeoutRemoveTime", "ReplaceTime" and "Type".
void WriteProtocolValues(SetupNode& protocol, const ProtocolValues& values);

// Whether a protocol of that type is IEC 60870-5-101, -103 or -104 (its
// address names link, ASDU and object address with their lengths).
bool IsIecType(uint32_t type);

} // namespace Gateway::Setup::Xml
