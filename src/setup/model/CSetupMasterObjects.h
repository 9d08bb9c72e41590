#pragma once
// The object links of a master protocol (block code 1): per process object of
// the field device, which database object sits at which device address, with
// the scaling and command settings the protocol needs. Built during
// configuration; afterwards only the protocol factory changes it, when it
// removes links that it merged into an earlier link's entry.
#include <cstdint>
#include <deque>
#include <string>

#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocolConfBase.h"
#include "setup/model/ListAccess.h"

class SetupNode;

class CSetupMasterObjects : public CSetupProtocolConfBase {
public:
    static constexpr ESetupType kSetupType = MasterObjects;

    // A finder found no link ("Object not found").
    using ObjectNotFound = SetupModel::LinkNotFound;

    // object: not owned; masterAddress: the object's address in the device
    // (24 bits from the binary setup); masterAddressIndex: a second address
    // component whose meaning is the protocol's (8 bits); comment: when not
    // empty, the XML form writes it as the object's address.
    struct SDigitalInputLink {
        CSetupObjectBase* object = nullptr;
        uint32_t masterAddress = 0;
        uint32_t masterAddressIndex = 0;
        std::string comment;
    };
    struct SAnalogInputLink {
        CSetupObjectBase* object = nullptr;
        uint32_t masterAddress = 0;
        uint32_t masterAddressIndex = 0;
        float rawMin = 0.0f;
        float rawMax = 0.0f;
        std::string comment;
    };
    struct SCounterInputLink {
        CSetupObjectBase* object = nullptr;
        uint32_t masterAddress = 0;
        uint32_t masterAddressIndex = 0;
        std::string comment;
    };
    struct SDigitalOutputLink {
        CSetupObjectBase* object = nullptr;
        uint32_t masterAddress = 0;
        uint32_t masterAddressIndex = 0;
        bool isDouble = false;
        bool isSelectCommand = false;
        std::string comment;
    };
    struct SAnalogOutputLink {
        CSetupObjectBase* object = nullptr;
        uint32_t masterAddress = 0;
        uint32_t masterAddressIndex = 0;
        float rawMin = 0.0f;
        float rawMax = 0.0f;
        float scaleMin = 0.0f;
        float scaleMax = 0.0f;
        uint32_t slaveSubType = 0;
        bool isSelectCommand = false;
        std::string comment;
    };

    CSetupMasterObjects() = default;

    ESetupType getType() const override { return kSetupType; }

    // Append a link; no checks.
    void addDigitalInput(CSetupObjectBase* object, uint32_t masterAddress, uint32_t masterAddressIndex,
                         const std::string& comment);
    void addAnalogInput(CSetupObjectBase* object, uint32_t masterAddress, uint32_t masterAddressIndex, float rawMin,
                        float rawMax, const std::string& comment);
    void addCounterInput(CSetupObjectBase* object, uint32_t masterAddress, uint32_t masterAddressIndex,
                         const std::string& comment);
    void addDigitalOutput(CSetupObjectBase* object, uint32_t masterAddress, uint32_t masterAddressIndex,
                          bool isDouble, bool isSelectCommand, const std::string& comment);
    // Note the order: the select flag comes before the sub-type here.
    void addAnalogOutput(CSetupObjectBase* object, uint32_t masterAddress, uint32_t masterAddressIndex,
                         float rawMin, float rawMax, float scaleMin, float scaleMax, bool isSelectCommand,
                         uint32_t slaveSubType, const std::string& comment);

    uint32_t getDigitalInputCount() const { return static_cast<uint32_t>(m_digitalInputs.size()); }
    uint32_t getAnalogInputCount() const { return static_cast<uint32_t>(m_analogInputs.size()); }
    uint32_t getCounterInputCount() const { return static_cast<uint32_t>(m_counterInputs.size()); }
    uint32_t getDigitalOutputCount() const { return static_cast<uint32_t>(m_digitalOutputs.size()); }
    uint32_t getAnalogOutputCount() const { return static_cast<uint32_t>(m_analogOutputs.size()); }

    // A copy of the n-th link. n at or beyond the size logs "Warning:
    // CSetupMasterObjects::getDigitalInput index >= m_digitalInputs.size()"
    // (and its likes for the other kinds) and answers the first link, or an
    // empty link (no object) when there is none.
    SDigitalInputLink getDigitalInput(uint32_t n) const;
    SAnalogInputLink getAnalogInput(uint32_t n) const;
    SCounterInputLink getCounterInput(uint32_t n) const;
    SDigitalOutputLink getDigitalOutput(uint32_t n) const;
    SAnalogOutputLink getAnalogOutput(uint32_t n) const;

    // The first stored link whose object has that database index; none:
    // ObjectNotFound. The reference stays valid until that list changes.
    SDigitalInputLink& findDigitalInput(uint32_t databaseIndex);
    SAnalogInputLink& findAnalogInput(uint32_t databaseIndex);
    SCounterInputLink& findCounterInput(uint32_t databaseIndex);
    SDigitalOutputLink& findDigitalOutput(uint32_t databaseIndex);
    SAnalogOutputLink& findAnalogOutput(uint32_t databaseIndex);
    // The first analog-output link with that master address (the address
    // index takes no part); none: ObjectNotFound.
    SAnalogOutputLink& findAnalogOutputByAddress(uint32_t masterAddress);

    // Erase the n-th link of the kind; later links move up. A position at or
    // beyond the size changes nothing.
    void removeDigitalInput(uint32_t n);
    void removeAnalogInput(uint32_t n);
    void removeCounterInput(uint32_t n);
    void removeDigitalOutput(uint32_t n);
    void removeAnalogOutput(uint32_t n);

    // Appends the address elements of one link to its "Object" element of the
    // XML setup, by the protocol's type: a link with a comment gets one
    // "Address" whose text is the comment; otherwise the IEC 60870-5 types
    // (0 to 4 and 9) get "Address" = master address with the attribute
    // "index" = master address index, the SPA-Bus master (7) gets "Address",
    // "ChannelNumber" = the object's address and "SubType" = the character
    // whose code is the low 8 bits of the object's sub-type, and every other
    // type gets "Address" alone. Numbers are written in decimal.
    template <class Link>
    static void AddressNode(uint32_t protocolType, const Link& link, SetupNode& objectNode);

private:
    std::deque<SDigitalInputLink> m_digitalInputs;
    std::deque<SAnalogInputLink> m_analogInputs;
    std::deque<SCounterInputLink> m_counterInputs;
    std::deque<SDigitalOutputLink> m_digitalOutputs;
    std::deque<SAnalogOutputLink> m_analogOutputs;
};
