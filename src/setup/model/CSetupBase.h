#pragma once
// Root of the setup model: the ordered channel setups, every process object
// of the setup, the map from an object key to the object's insertion index,
// and the board's general settings behind virtual operations that the
// concrete setup (the binary setup reader and its board variants)
// implements.
//
// Ownership runs downward and is single: the root owns the objects list and
// the channel setups; a channel owns its port setup and protocol setups; a
// protocol owns its setup blocks. Blocks, links and formulas point to process
// objects and never delete them. The model is built on one thread during
// configuration and only read afterwards.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "port/network/InterfaceSetup.h"
#include "port/setup/PortSetup.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"

class CSetupBase {
public:
    // The network interface setups in setup order. The concrete setup owns
    // them for its whole life, and the TCP/IP port setups of its channels
    // point to them; whoever needs an interface setup of its own (a network
    // interface that is brought up and down) takes a copy.
    using InterfaceList = std::deque<std::unique_ptr<Gateway::Port::Network::InterfaceSetup>>;

    // No objects list, no channels, empty key map, default-setup flag false,
    // empty message text.
    CSetupBase();
    CSetupBase(const CSetupBase&) = delete;
    CSetupBase& operator=(const CSetupBase&) = delete;
    // Deletes the objects list, then the channel setups from the front.
    virtual ~CSetupBase();

    virtual const InterfaceList& getInterfaces() const = 0;
    // The first interface setup named name; none: std::runtime_error
    // "interface not found".
    virtual Gateway::Port::Network::InterfaceSetup& getInterface(const std::string& name) const = 0;
    virtual uint8_t getGeneralField60() const = 0;
    virtual bool isGpsSyncEnabled() const = 0;
    virtual bool isGeneralBit0Clear() const = 0;
    // The GPS port kind of the RTC/GPS module, 0 to 3.
    virtual uint8_t getGpsPort() const = 0;
    // A new port setup for a physical port, owned by the caller (who hands
    // it to CSetupChannel::setPortSetup).
    virtual std::unique_ptr<Gateway::Port::PortSetup> createPortSetup(uint32_t portIndex) = 0;

    uint32_t getChannelCount() const { return static_cast<uint32_t>(m_hChannels.size()); }
    // The channel at index. An index at or beyond the count logs "Warning:
    // CSetupBase::getChannel index >= m_hChannels.size()" and answers channel
    // 0, or null when there is no channel at all.
    CSetupChannel* getChannel(uint32_t index) const;

    // Null while no builder has stored a list.
    CSetupObjects* getObjects() const { return m_objects.get(); }

    // The insertion index entered under an object key (an object record's
    // slave address). A key never entered answers 0; the lookup does not
    // enter it, so hasObjectInsertionIndex keeps telling entered keys apart.
    uint32_t getObjectInsertionIndex(uint32_t key) const;
    // True when the key was entered (it names an object).
    bool hasObjectInsertionIndex(uint32_t key) const;
    // Frees the keys once the model is built: only its builders look them
    // up. A lookup after that throws std::logic_error "object keys
    // released"; clearing the model for another build takes them back.
    void releaseObjectKeys();

    // The model fell back to the built-in default setup.
    bool isDefaultSetup() const { return m_defaultSetup; }

    // Free text about how the setup was obtained; the core appends the reason
    // of a fall-back to the default setup.
    std::string& getMessageText() { return m_messageText; }
    const std::string& getMessageText() const { return m_messageText; }

    // The first protocol setup of the type, channels in list order and, in
    // each, protocols in order; null when none.
    CSetupProtocol* findProtocolByType(CSetupProtocol::EProtocol type) const;

protected:
    // Builders' operations.
    void setObjects(std::unique_ptr<CSetupObjects> objects);
    // Appends a channel setup and owns it; answers it (null adds nothing).
    CSetupChannel* addChannel(std::unique_ptr<CSetupChannel> channel);
    // Enters (or replaces) the insertion index of an object key.
    void setObjectInsertionIndex(uint32_t key, uint32_t insertionIndex);
    // Sorts the keys entered so far into the array the model keeps for its
    // life and cuts the array to its size; lookups answer the same before
    // and after. A builder calls it when it has entered its keys.
    void compactObjectKeys();
    void setDefaultSetup(bool isDefault) { m_defaultSetup = isDefault; }

    // Empties the model before it is built again: deletes the objects list and
    // the channel setups, empties the key map and the process-wide list of
    // LED-clearing outputs (whose indexes belonged to the old objects). The
    // default-setup flag and the message text stay. A concrete setup that
    // owns interface setups clears them after calling this, since the
    // channels' TCP/IP setups point to them.
    void clearModel();

    std::deque<std::unique_ptr<CSetupChannel>> m_hChannels;

private:
    std::unique_ptr<CSetupObjects> m_objects;
    // Key and insertion index, 8 bytes a key in one array: a large plant has
    // tens of thousands, and a hash table's nodes (about 40 bytes a key)
    // would stay scattered between the objects built beside them. The
    // first m_sortedObjectKeys entries are sorted by key, one per key; the
    // entries after them are in the order entered, a later one replacing an
    // earlier one of its key. The unsorted tail is merged in once it is
    // long, so a lookup scans at most that many entries and a binary search.
    std::vector<std::pair<uint32_t, uint32_t>> m_objectKeys;
    bool m_objectKeysReleased = false;
    std::size_t m_sortedObjectKeys = 0;
    void mergeObjectKeys();
    bool m_defaultSetup = false;
    std::string m_messageText;
};
