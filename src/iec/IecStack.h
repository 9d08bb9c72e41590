#pragma once
// The plain interface through which the IEC protocol adapter drives one
// IEC 60870-5 stack instance: iec_create, iec_configure, iec_process,
// iec_getEvent, iec_putEvent, iec_destroy. The handle is the instance's
// application layer (CIecDataLayer); it reaches the link layer, the two event
// queues and the two object tables, which the instance owns.
//
// The link and application layers are made by makers that their library
// parts register (RegisterIecLinkLayer, RegisterIecDataLayer); iec_create
// builds an instance only when both makers its record asks for exist.
#include <cstddef>
#include <cstdint>
#include <functional>

class CConfigurationEngine;
class CEventQueue;
class CIecDataLayer;
class CIecLinkLayer;
class CProtocol;

// The configuration record of iec_create. Its size and field offsets are
// those the compiler gives it (the protocol pointer makes it 44 bytes on a
// 32-bit board and 56 on a 64-bit one, with alignment); nothing assumes a fixed size.
struct SIecConf {
    uint32_t type = 0;  // link layer: 1 unbalanced master, 10 balanced, 20/21 104 controlled/controlling, else slave
    int32_t kind = 0;   // application layer: 1 IEC 60870-5-103, else 101/104
    uint32_t linkAddress = 1;
    uint32_t linkAddressLength = 1;
    uint32_t asduAddress = 1;
    uint32_t asduAddressLength = 2;
    uint32_t objectAddressLength = 2;
    uint32_t pollingTimeout = 500;
    uint32_t communicationDelay = 0;
    CProtocol* protocol = nullptr;
    uint32_t flags = 0;

    // The bit fields of flags.
    static constexpr uint32_t kLinkOption = 1u << 0;
    static constexpr uint32_t kTimeSyncEnabled = 1u << 1;
    static constexpr uint32_t kTimeSyncReceivingDisabled = 1u << 2;
    static constexpr unsigned kRemoveTimeShift = 3;   // 16 bits
    static constexpr unsigned kRemoveCountShift = 19; // 8 bits
    static constexpr uint32_t kIsMaster = 1u << 27;

    bool flag(uint32_t bit) const { return (flags & bit) != 0; }
    void setFlag(uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }
    uint32_t timeoutRemoveTime() const { return (flags >> kRemoveTimeShift) & 0xFFFF; }
    uint32_t timeoutRemoveCount() const { return (flags >> kRemoveCountShift) & 0xFF; }
    void setTimeoutRemoveTime(uint32_t seconds)
    {
        flags = (flags & ~(0xFFFFu << kRemoveTimeShift)) | ((seconds & 0xFFFF) << kRemoveTimeShift);
    }
    void setTimeoutRemoveCount(uint32_t count)
    {
        flags = (flags & ~(0xFFu << kRemoveCountShift)) | ((count & 0xFF) << kRemoveCountShift);
    }
};

// The object configuration records of iec_configure (little-endian fields,
// no pointer: fixed sizes).
enum EIecObjectConfiguration : unsigned {
    DiMaster = 0,
    AiMaster = 1,
    CiMaster = 2,
    DoMaster = 3,
    DiSlave = 10,
    AiSlave = 11,
    CiSlave = 12,
    DoSlave = 13,
    AoSlave = 14,
};

struct SIecMasterDiConf {
    uint32_t id;
    uint32_t address;
};
struct SIecMasterAiConf {
    uint32_t id;
    uint32_t address;  // the master address index in bits 24-31
    float rawMinimum;
    float rawMaximum;
};
struct SIecMasterCiConf {
    uint32_t id;
    uint32_t address;  // the master address index in bits 24-31
};
struct SIecMasterDoConf {
    uint32_t id;
    uint32_t address;
    uint8_t flags;  // bit 0 double command, bit 1 select before operate
    uint8_t reserved[3];
};
struct SIecSlaveDiConf {
    uint32_t id;
    uint32_t address;
    uint8_t subType;
    uint8_t reserved[3];
};
struct SIecSlaveAiConf {
    uint32_t id;
    uint32_t address;
    uint8_t subType;
    uint8_t reserved[3];
    float scaleMinimum;
    float scaleMaximum;
};
struct SIecSlaveCiConf {
    uint32_t id;
    uint32_t address;
};
struct SIecSlaveDoConf {
    uint32_t id;
    uint32_t address;
};
struct SIecSlaveAoConf {
    uint32_t id;
    uint32_t address;
};
static_assert(sizeof(SIecMasterDiConf) == 8 && sizeof(SIecMasterAiConf) == 16 && sizeof(SIecMasterCiConf) == 8 &&
                  sizeof(SIecMasterDoConf) == 12 && sizeof(SIecSlaveDiConf) == 12 && sizeof(SIecSlaveAiConf) == 20 &&
                  sizeof(SIecSlaveCiConf) == 8 && sizeof(SIecSlaveDoConf) == 8 && sizeof(SIecSlaveAoConf) == 8,
              "object configuration records keep their wire sizes");

// What iec_create read from the setup for the layers.
struct SIecStackSettings {
    uint32_t k = 100;               // 104: unacknowledged I frames
    uint32_t w = 1;                 // 104: I frames before an acknowledgement
    bool twoOctetCause = false;     // the cause of transmission has two octets
};

// The parts of one instance that a data-layer maker is given.
struct SIecStackParts {
    CIecLinkLayer* linkLayer;
    CEventQueue* coreToProtocol;
    CEventQueue* protocolToCore;
    CConfigurationEngine* master;
    CConfigurationEngine* slave;
};

using IecLinkLayerMaker = std::function<CIecLinkLayer*(const SIecConf&, const SIecStackSettings&)>;
using IecDataLayerMaker =
    std::function<CIecDataLayer*(const SIecConf&, const SIecStackSettings&, const SIecStackParts&)>;

// The maker of the link layer for a type selector (1, 10, 20, 21; 0 stands
// for every other value, the unbalanced slave), and of the application layer
// for a kind selector (1: 103; 0: every other value, 101/104). Registering
// again replaces; an empty maker removes.
void RegisterIecLinkLayer(uint32_t typeSelector, IecLinkLayerMaker maker);
void RegisterIecDataLayer(int32_t kindSelector, IecDataLayerMaker maker);
// Both makers that a record of this type and kind needs exist.
bool IecStackCanBuild(uint32_t type, int32_t kind);

// The handle, or null when the size is not sizeof(SIecConf) or a maker is
// missing.
void* iec_create(const SIecConf* conf, int size);
void iec_destroy(void* handle);
int iec_process(void* handle, const uint8_t* rx, int rxLength, uint8_t* tx, int* txLength, int txCapacity,
                uint32_t portIndex, bool portOpen);
int iec_getEvent(void* handle, uint8_t* buffer, int* size, int capacity);
void iec_putEvent(void* handle, int32_t code, const void* data, int length);
void iec_configure(void* handle, unsigned kind, const void* record, int size);
