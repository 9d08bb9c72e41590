#pragma once
// The setup of one protocol instance on a channel: which protocol it is,
// master or slave, device number and sub-type, comments, and the typed setup
// blocks it owns.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "setup/model/CSetupProtocolConfBase.h"
#include "setup/model/ObjectComment.h"

class CSetupProtocol {
public:
    // Protocol type codes, shared by every subsystem.
    enum EProtocol : uint32_t {
        IEC101_UB_SLAVE = 0,         // IEC 60870-5-101 unbalanced, slave
        IEC101_UB_MASTER = 1,        // IEC 60870-5-101 unbalanced, master
        IEC101_BALANCED = 2,         // IEC 60870-5-101 balanced
        IEC103_MASTER = 3,           // IEC 60870-5-103 master (unbalanced)
        IEC104_SLAVE = 4,            // IEC 60870-5-104 slave
        MODBUS_MASTER = 5,           // Modbus RTU or TCP master; sub-type 13 = VIP meter
        DEVICE_CODE_7 = 6,           // device record protocol code 7; no protocol object
        SPABUS_MASTER = 7,
        IEC61850 = 8,                // no protocol object
        IEC104_MASTER = 9,
        IEC62056_MASTER = 10,
        IEC62056_SLAVE = 11,
        GPRS_MODEM = 12,             // GPRS modem supervisor
        DEVICE_CODE_25 = 13,         // device record protocol code 25; no protocol object
        SMS = 14,                    // port record slave code 26; no protocol object
        MODBUS_SLAVE = 15,           // port record slave code 2; no protocol object
        CODE_29 = 16,                // device or port record code 29; no protocol object
        FORMULA = 100,
        EVENT_GENERATOR = 120,       // the event generator; port record master code 121
        GW_MODULE = 200,             // the I/O co-processor module
        VIRTUAL = 255,               // virtual objects
        RTC_MODULE = 300,            // the RTC/GPS time module
        RESERVED_310 = 310,          // no protocol object
        WEB_SERVER = 400,
        SPARKPLUG = 410,             // the Sparkplug B edge node on an MQTT port; port record slave code 32
        SLAVE_CODE_18 = 401,         // port record slave code 18; no protocol object
        SLAVE_CODE_22_31 = 402,      // port record slave codes 22 and 31; no protocol object
    };

    // No blocks, signal-blocking address -1, minute time sync off, device
    // index 0, empty comment and object comments, not the configuration
    // protocol.
    CSetupProtocol(EProtocol type, int32_t deviceNumber, bool isMaster, int32_t subType);
    CSetupProtocol(const CSetupProtocol&) = delete;
    CSetupProtocol& operator=(const CSetupProtocol&) = delete;
    // Deletes every setup block, first added first.
    virtual ~CSetupProtocol();

    EProtocol getType() const { return m_type; }
    // The text of the XML setup's "Type" element for a protocol type
    // ("IEC104", "MODBUS", ...; "None" for the types without protocol
    // object, "" for a number that is no type).
    static const char* TypeText(uint32_t type);
    // The types whose channel gets no protocol object by design: 6, 15, 310,
    // 401 and 402 never have one, and a GPRS modem (12) has none when the
    // modem is left to the CDMA chat. The gateway reports no invalid protocol
    // type for them, and the setup tool shows them as running no protocol.
    static bool CreatesNoProtocol(uint32_t type);
    // Whether the configuration pass leaves out a channel whose first
    // protocol has this type and side: master channels of types 16 and 402,
    // slave channels of types 15 and 402 are never created. The setup tool's
    // check judges channels by the same rule.
    static bool CreatesNoChannel(uint32_t firstType, bool master);
    // Insertion index of the signal-blocking object; -1 for none.
    int32_t getSignalBlockingAddress() const { return m_signalBlockingAddress; }
    void setSignalBlockingAddress(int32_t address) { m_signalBlockingAddress = address; }
    // The device is time-synchronised once a minute.
    bool isMinuteTimeSync() const { return m_minuteTimeSync; }
    void setMinuteTimeSync(bool minute) { m_minuteTimeSync = minute; }
    int32_t getDeviceNumber() const { return m_deviceNumber; }
    int32_t getDeviceIndex() const { return m_deviceIndex; }
    void setDeviceIndex(int32_t index) { m_deviceIndex = index; }
    int32_t getProtocolSubType() const { return m_subType; }
    bool isMaster() const { return m_isMaster; }
    // The slave protocol of its port is the configuration protocol.
    bool isConfigurationProtocol() const { return m_configurationProtocol; }
    void setConfigurationProtocol(bool configuration) { m_configurationProtocol = configuration; }

    const std::string& getComment() const { return m_comment; }
    void setComment(const std::string& comment) { m_comment = comment; }
    // Changing the texts through the non-const form first takes a copy of
    // its own where the registry is shared with another protocol.
    ObjectCommentRegistry& getObjectComments();
    const ObjectCommentRegistry& getObjectComments() const { return *m_objectComments; }
    // The registry, to be named by other protocols as well (shareObjectComments).
    std::shared_ptr<const ObjectCommentRegistry> sharedObjectComments() const { return m_objectComments; }
    // Names the objects with a registry other protocols name them with: the
    // slave protocols of one setup each name every object alike, so they
    // keep one registry instead of one each. A null registry is ignored.
    void shareObjectComments(std::shared_ptr<const ObjectCommentRegistry> comments);

    // Appends the block and owns it; several blocks of one code may be added.
    // Answers the block (null when given none, which adds nothing).
    CSetupProtocolConfBase* addSetup(std::unique_ptr<CSetupProtocolConfBase> setup);
    template <class T>
    T* addSetup(std::unique_ptr<T> setup)
    {
        T* raw = setup.get();
        addSetup(std::unique_ptr<CSetupProtocolConfBase>(std::move(setup)));
        return raw;
    }

    // The first block of the code, or null. Never throws, never logs.
    CSetupProtocolConfBase* getSetupByType(CSetupProtocolConfBase::ESetupType code) const;
    // The n-th block (from 0, in the order added) among the blocks of the
    // code, or null when there are not more than n of them.
    CSetupProtocolConfBase* getNthSetupByType(uint32_t n, CSetupProtocolConfBase::ESetupType code) const;
    uint32_t countSetupsByType(CSetupProtocolConfBase::ESetupType code) const;

    // The subdevice record the protocol was made for (a field, virtual or
    // formula device); -1 for a port's slave protocol and the board's own.
    int32_t getSubdeviceRecord() const { return m_subdeviceRecord; }
    void setSubdeviceRecord(int32_t record) { m_subdeviceRecord = record; }

private:
    std::deque<std::unique_ptr<CSetupProtocolConfBase>> m_setups;
    EProtocol m_type;
    int32_t m_signalBlockingAddress = -1;
    bool m_minuteTimeSync = false;
    int32_t m_deviceNumber;
    int32_t m_deviceIndex = 0;
    int32_t m_subdeviceRecord = -1;
    int32_t m_subType;
    bool m_isMaster;
    // Shared by the protocols that name their objects alike; never null.
    // Owned: this protocol made it, so it may change it while it holds it
    // alone.
    std::shared_ptr<const ObjectCommentRegistry> m_objectComments;
    bool m_ownsObjectComments = true;
    std::string m_comment;
    bool m_configurationProtocol = false;
};

// The protocol's first block of T's code as a T. No block of that code (or no
// protocol): throws std::runtime_error "requested setup doesn't exist"; a
// block of that code that is not a T: std::bad_cast. Callers that can do
// without the block use CSetupProtocol::getSetupByType and test for null.
[[noreturn]] void ThrowRequestedSetupMissing();

template <class T>
T& getSetup(const CSetupProtocol* protocol)
{
    CSetupProtocolConfBase* block = protocol ? protocol->getSetupByType(T::kSetupType) : nullptr;
    if (!block)
        ThrowRequestedSetupMissing();
    return dynamic_cast<T&>(*block);
}

template <class T>
T& getSetup(const CSetupProtocol& protocol)
{
    return getSetup<T>(&protocol);
}

// The protocol's block of type T; null when the protocol has none (or is
// null), or when its block of that code is not a T. For callers that do
// without the block, so that its absence costs no exception.
template <class T>
T* findSetup(const CSetupProtocol* protocol)
{
    return dynamic_cast<T*>(protocol ? protocol->getSetupByType(T::kSetupType) : nullptr);
}
