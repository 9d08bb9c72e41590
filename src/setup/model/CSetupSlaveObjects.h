#pragma once
// The object links of a slave protocol (block code 2): under which address
// the protocol publishes each database object, with its type and scaling
// settings. Built during configuration and never changed afterwards, so the
// pointers and references it hands out stay valid as long as it exists.
//
// A link names its object by the object's index within its kind (its
// database index), four bytes instead of a pointer: a plant publishes tens
// of thousands of objects, often on more than one slave protocol. The
// object itself is found through the setup's object table the links were
// made from (object()).
#include <cstdint>
#include <deque>
#include <memory>

#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocolConfBase.h"
#include "setup/model/ListAccess.h"

class CSetupObjects;
class SetupNode;

class CSetupSlaveObjects : public CSetupProtocolConfBase {
public:
    static constexpr ESetupType kSetupType = SlaveObjects;

    // A finder found no link ("Object not found").
    using ObjectNotFound = SetupModel::LinkNotFound;

    // A link without an object.
    static constexpr uint32_t kNoObject = 0xFFFFFFFF;


    // objectIndex: the object's index within its kind (kNoObject: none);
    // slaveAddress: the address the slave publishes the object under (24
    // bits from the binary setup).
    // An input's address and sub-type share one word (24 and 8 bits; the
    // binary setup's address has 3 bytes, its sub-types are 0 to 2): a
    // digital input's link takes 8 bytes.
    static constexpr uint32_t kMaxSlaveAddress = 0xFFFFFF;
    static constexpr uint32_t kMaxSlaveSubType = 0xFF;
    struct SDigitalInputLink {
        SDigitalInputLink(uint32_t objectIndex = kNoObject, uint32_t slaveAddress = 0, uint32_t slaveSubType = 0)
            : objectIndex(objectIndex), slaveAddress(slaveAddress), slaveSubType(slaveSubType)
        {
        }
        uint32_t objectIndex;
        uint32_t slaveAddress : 24;
        uint32_t slaveSubType : 8;
        bool hasObject() const { return objectIndex != kNoObject; }
    };
    struct SAnalogInputLink {
        SAnalogInputLink(uint32_t objectIndex = kNoObject, uint32_t slaveAddress = 0, uint32_t slaveSubType = 0,
                         float scaleMin = 0.0f, float scaleMax = 0.0f)
            : objectIndex(objectIndex), slaveAddress(slaveAddress), slaveSubType(slaveSubType), scaleMin(scaleMin),
              scaleMax(scaleMax)
        {
        }
        uint32_t objectIndex;
        uint32_t slaveAddress : 24;
        uint32_t slaveSubType : 8;
        float scaleMin;
        float scaleMax;
        bool hasObject() const { return objectIndex != kNoObject; }
    };
    struct SCounterInputLink {
        uint32_t objectIndex = kNoObject;
        uint32_t slaveAddress = 0;
        bool hasObject() const { return objectIndex != kNoObject; }
    };
    struct SDigitalOutputLink {
        uint32_t objectIndex = kNoObject;
        uint32_t slaveAddress = 0;
        uint32_t isDouble = 0;  // 0 or 1
        bool isSelectCommand = false;
        bool hasObject() const { return objectIndex != kNoObject; }
    };
    struct SAnalogOutputLink {
        uint32_t objectIndex = kNoObject;
        uint32_t slaveAddress = 0;
        float rawMin = 0.0f;
        float rawMax = 0.0f;
        bool isSelectCommand = false;
        bool hasObject() const { return objectIndex != kNoObject; }
    };

    // objects: the table the links' objects belong to (not owned; it
    // outlives these links); null only for links without objects.
    explicit CSetupSlaveObjects(const CSetupObjects* objects) : m_objects(objects) {}

    ESetupType getType() const override { return kSetupType; }

    // Append a link to the object (null: a link without one). An object
    // that is not the table's object of the link's kind at its index throws
    // std::logic_error: the link could not find it again. An input's address
    // above kMaxSlaveAddress or sub-type above kMaxSlaveSubType throws
    // std::out_of_range.
    void addDigitalInput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t slaveSubType);
    void addAnalogInput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t slaveSubType, float scaleMin,
                        float scaleMax);
    void addCounterInput(CSetupObjectBase* object, uint32_t slaveAddress);
    void addDigitalOutput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t isDouble, bool isSelectCommand);
    void addAnalogOutput(CSetupObjectBase* object, uint32_t slaveAddress, float rawMin, float rawMax,
                         bool isSelectCommand);

    uint32_t getDigitalInputCount() const { return static_cast<uint32_t>(m_lists->digitalInputs.size()); }
    uint32_t getAnalogInputCount() const { return static_cast<uint32_t>(m_lists->analogInputs.size()); }
    uint32_t getCounterInputCount() const { return static_cast<uint32_t>(m_lists->counterInputs.size()); }
    uint32_t getDigitalOutputCount() const { return static_cast<uint32_t>(m_lists->digitalOutputs.size()); }
    uint32_t getAnalogOutputCount() const { return static_cast<uint32_t>(m_lists->analogOutputs.size()); }

    // The n-th stored link. n at or beyond the size logs "Warning:
    // CSetupSlaveObjects::getDigitalInput index >= m_digitalInputs.size()"
    // (and its likes for the other kinds) and answers the first link, or
    // null when there is none.
    const SDigitalInputLink* getDigitalInput(uint32_t n) const;
    const SAnalogInputLink* getAnalogInput(uint32_t n) const;
    const SCounterInputLink* getCounterInput(uint32_t n) const;
    const SDigitalOutputLink* getDigitalOutput(uint32_t n) const;
    const SAnalogOutputLink* getAnalogOutput(uint32_t n) const;

    // The link's object from the table; null for a link without one.
    CSetupObjectDigitalInput* object(const SDigitalInputLink& link) const;
    CSetupObjectAnalogInput* object(const SAnalogInputLink& link) const;
    CSetupObjectCounterInput* object(const SCounterInputLink& link) const;
    CSetupObjectDigitalOutput* object(const SDigitalOutputLink& link) const;
    CSetupObjectAnalogOutput* object(const SAnalogOutputLink& link) const;

    // The first link of the kind whose object has that database index;
    // none: ObjectNotFound. Each kind is searched in its own list.
    const SDigitalInputLink& findDigitalInput(uint32_t databaseIndex) const;
    const SAnalogInputLink& findAnalogInput(uint32_t databaseIndex) const;
    const SCounterInputLink& findCounterInput(uint32_t databaseIndex) const;
    const SDigitalOutputLink& findDigitalOutput(uint32_t databaseIndex) const;
    const SAnalogOutputLink& findAnalogOutput(uint32_t databaseIndex) const;
    // The first link of the kind with that slave address; none: ObjectNotFound.
    const SDigitalInputLink& findDigitalInputByAddress(uint32_t slaveAddress) const;
    const SDigitalOutputLink& findDigitalOutputByAddress(uint32_t slaveAddress) const;
    const SAnalogOutputLink& findAnalogOutputByAddress(uint32_t slaveAddress) const;

    // Appends to the link's "Object" element of the XML setup one "Address"
    // whose text is the slave address in decimal, for every protocol type.
    template <class Link>
    static void AddressNode(uint32_t protocolType, const Link& link, SetupNode& objectNode);

    // The links of every slave protocol of a setup are mostly the same
    // (each lists every object the port is not barred from), so protocols
    // whose links are equal keep one copy: a new set of links that shares
    // these lists until either is changed.
    std::unique_ptr<CSetupSlaveObjects> sharingCopy() const;
    // Takes the other's lists where they hold the same links in the same
    // order as these, of the same object table, and answers whether it did.
    bool shareIfEqual(const CSetupSlaveObjects& other);

private:
    struct Lists {
        std::deque<SDigitalInputLink> digitalInputs;
        std::deque<SAnalogInputLink> analogInputs;
        std::deque<SCounterInputLink> counterInputs;
        std::deque<SDigitalOutputLink> digitalOutputs;
        std::deque<SAnalogOutputLink> analogOutputs;
    };
    // The lists to add to: a copy of its own first where they are shared.
    Lists& own();

    // The object table the links index.
    const CSetupObjects* m_objects;
    // Never null; shared by the protocols whose links are equal.
    std::shared_ptr<const Lists> m_lists = std::make_shared<Lists>();
    // These made m_lists (not const), so own() may change them while they
    // hold them alone.
    bool m_ownsLists = true;
};

static_assert(sizeof(CSetupSlaveObjects::SDigitalInputLink) == 8, "a digital input's link takes 8 bytes");
