/*
 * Builds the protocol object for a channel from a table of creators keyed by protocol type.
 * Creators are registered beforehand; Create looks one up, merges the duplicate master links of
 * the setup while filling the channel's index maps, and only then calls the creator. The table and
 * the fallback are guarded by one mutex, which is not held while a creator runs.
 */
#include "protocol/ProtocolFactory.h"

#include <filesystem>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/Channel2.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "system/SystemPaths.h"

namespace {

// Types for which no protocol object exists. The first group returns at once
// and silently; the reserved 310 passes the closing debug line.
bool CreatesNothingSilently(uint32_t type)
{
    return type == CSetupProtocol::DEVICE_CODE_7 || type == CSetupProtocol::MODBUS_SLAVE
           || type == CSetupProtocol::SLAVE_CODE_18 || type == CSetupProtocol::SLAVE_CODE_22_31;
}

const char* const CdmaChatFile = "/etc/ppp/peers/cdma_chat";

// One pass of the link merging over one kind of master links: links that
// read the same value at the device become one link serving every object.
// The same value is the same address and index at the device, the same
// object address, the same data address text (a meter's readout, where
// every object has master address 0) and the same sub-type (a register's
// format, a data category): objects that differ in any of these read
// values of their own. Count, Get and Remove read the setup afresh at every
// step, as links disappear under it.
template <class Count, class Get, class Remove, class Add>
void MergeLinks(Count count, Get get, Remove remove, Add add)
{
    // If objects 5, 8 and 9 read the same value, the map gets 5 to 5, 5 to 8 and 5 to 9, and only
    // the link of object 5 remains in the setup.
    for (uint32_t i = 0; i < count(); ++i) {
        const auto first = get(i);
        // A link without an object has no index to serve as a key; it is passed over and stays in
        // the setup.
        if (!first.object)
            continue;
        const uint32_t key = first.object->getIndex();
        // The first object is entered under its own index too, so a link that shares its value
        // with no other still has a map entry.
        add(key, key);
        for (uint32_t j = i + 1; j < count(); ++j) {
            const auto other = get(j);
            if (other.object && other.masterAddress == first.masterAddress
                && other.masterAddressIndex == first.masterAddressIndex
                && other.object->getObjectAddress() == first.object->getObjectAddress()
                && other.object->getSubType() == first.object->getSubType() && other.comment == first.comment) {
                // The index must be recorded before the link is removed, since afterwards position
                // j no longer stands for this link.
                add(key, other.object->getIndex());
                remove(j);
                // Steps back so that the link which moves into position j is compared as well. As
                // j starts at i + 1, it is at least 1 here and cannot wrap below zero.
                --j;
            }
        }
    }
}

} // namespace

ProtocolFactory::ProtocolFactory() : m_logger(log4cxx::Logger::getLogger("Gateway.ProtocolFactory")) {}

ProtocolFactory& ProtocolFactory::Instance()
{
    // Built on the first call; the language makes that safe when several threads call at once.
    static ProtocolFactory factory;
    return factory;
}

void ProtocolFactory::Register(uint32_t type, Io io, Creator creator)
{
    // An empty creator is caught at registration, not later when a channel asks for the type.
    if (!creator)
        throw std::logic_error("ProtocolFactory::Register: empty creator");
    // Create never calls a creator for these types, so registering one would have no effect.
    if (CreatesNothingSilently(type) || type == CSetupProtocol::RESERVED_310)
        throw std::logic_error("ProtocolFactory::Register: type " + std::to_string(type) + " creates no protocol");
    std::lock_guard<std::mutex> hold(m_tableLock);
    // Registering a type again replaces its earlier entry.
    m_table[type] = Entry{io, std::move(creator)};
}

void ProtocolFactory::RegisterFallback(Io io, Creator creator)
{
    if (!creator)
        throw std::logic_error("ProtocolFactory::RegisterFallback: empty creator");
    std::lock_guard<std::mutex> hold(m_tableLock);
    m_fallback = Entry{io, std::move(creator)};
}

void ProtocolFactory::Unregister(uint32_t type)
{
    std::lock_guard<std::mutex> hold(m_tableLock);
    m_table.erase(type);
}

void ProtocolFactory::UnregisterFallback()
{
    std::lock_guard<std::mutex> hold(m_tableLock);
    m_fallback.reset();
}

bool ProtocolFactory::IsRegistered(uint32_t type) const
{
    std::lock_guard<std::mutex> hold(m_tableLock);
    return m_table.count(type) != 0;
}

// Answers a copy of the entry, so the creator can run without the lock and may itself call the
// factory, and an Unregister meanwhile does not take the entry away. The result is empty only when
// neither the type nor a fallback is registered.
std::optional<ProtocolFactory::Entry> ProtocolFactory::lookUp(uint32_t type)
{
    {
        std::lock_guard<std::mutex> hold(m_tableLock);
        auto it = m_table.find(type);
        if (it != m_table.end())
            return it->second;
    }
    // Logged even when the fallback then takes over. The lock is released for the logging and
    // taken again to read the fallback.
    LOG4CXX_ERROR(m_logger, "Invalid protocol type - " << type);
    std::lock_guard<std::mutex> hold(m_tableLock);
    return m_fallback;
}

void ProtocolFactory::AddMasterLinksToIndexMaps(CChannel& channel, CSetupProtocol& setup)
{
    auto* links = dynamic_cast<CSetupMasterObjects*>(setup.getSetupByType(CSetupMasterObjects::kSetupType));
    // A setup without master objects has nothing to merge, and the channel's maps stay as they
    // are.
    if (!links)
        return;
    CSetupMasterObjects& m = *links;
    MergeLinks([&] { return m.getAnalogInputCount(); }, [&](uint32_t n) { return m.getAnalogInput(n); },
               [&](uint32_t n) { m.removeAnalogInput(n); },
               [&](uint32_t key, uint32_t index) { channel.AddIndexToAiMap(key, index); });
    MergeLinks([&] { return m.getDigitalInputCount(); }, [&](uint32_t n) { return m.getDigitalInput(n); },
               [&](uint32_t n) { m.removeDigitalInput(n); },
               [&](uint32_t key, uint32_t index) { channel.AddIndexToDiMap(key, index); });
    MergeLinks([&] { return m.getAnalogOutputCount(); }, [&](uint32_t n) { return m.getAnalogOutput(n); },
               [&](uint32_t n) { m.removeAnalogOutput(n); },
               [&](uint32_t key, uint32_t index) { channel.AddIndexToAoMap(key, index); });
    MergeLinks([&] { return m.getDigitalOutputCount(); }, [&](uint32_t n) { return m.getDigitalOutput(n); },
               [&](uint32_t n) { m.removeDigitalOutput(n); },
               [&](uint32_t key, uint32_t index) { channel.AddIndexToDoMap(key, index); });
    MergeLinks([&] { return m.getCounterInputCount(); }, [&](uint32_t n) { return m.getCounterInput(n); },
               [&](uint32_t n) { m.removeCounterInput(n); },
               [&](uint32_t key, uint32_t index) { channel.AddIndexToCnMap(key, index); });
}

CProtocol* ProtocolFactory::Create(CChannel* channel, CSetupProtocol* setup, const SetupNode& node)
{
    const uint32_t type = setup->getType();
    if (CreatesNothingSilently(type))
        return nullptr;

    CProtocol* protocol = nullptr;
    // The reserved type skips creation but still reaches the debug line at the end, which then
    // reports "nothing".
    bool create = type != CSetupProtocol::RESERVED_310;
    if (type == CSetupProtocol::GPRS_MODEM) {
        try {
            if (std::filesystem::exists(Gateway::System::ResolveRootPath(CdmaChatFile))) {
                LOG4CXX_INFO(channel->getLogger(), "CDMA chat file found");
                // With the chat file present no modem protocol is created. If the check itself
                // throws, the error is logged and creation goes ahead.
                create = false;
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(channel->getLogger(), e.what());
        }
    }

    if (create) {
        const std::optional<Entry> entry = lookUp(type);
        if (!entry)
            return nullptr;
        // Tested before the links are merged, so a protocol refused here leaves the setup and the
        // channel's maps untouched.
        if (entry->io == Io::Bytes && dynamic_cast<Channel2*>(channel) != nullptr) {
            // A Channel2 gives its protocols no receive or transmit area: a
            // protocol that speaks through them would never send a byte.
            LOG4CXX_ERROR(m_logger, "Protocol type " << type
                                                     << " exchanges bytes through its channel, but its channel is "
                                                        "a Channel2 without byte buffers: protocol not created");
            return nullptr;
        }
        // Has to precede the creator, which receives the same setup: it then finds one link per
        // distinct value and the channel's maps already filled. The merging changes the setup
        // itself.
        AddMasterLinksToIndexMaps(*channel, *setup);
        protocol = entry->creator(channel, setup, node);

        // Formula results do not come from the master links merged above, so each one is entered
        // here under its own index, in the map of its input kind.
        if (type == CSetupProtocol::FORMULA && protocol) {
            if (auto* formulas = dynamic_cast<CSetupFormulas*>(setup->getSetupByType(CSetupFormulas::kSetupType))) {
                for (uint32_t n = 0; n < formulas->getFormulaCount(); ++n) {
                    const CSetupObjectBase* result = formulas->getResultObject(n);
                    if (!result)
                        continue;
                    const uint32_t index = result->getIndex();
                    switch (result->getType()) {
                    case CSetupObjectBase::DIGITAL_INPUT:
                        channel->AddIndexToDiMap(index, index);
                        break;
                    case CSetupObjectBase::ANALOG_INPUT:
                        channel->AddIndexToAiMap(index, index);
                        break;
                    case CSetupObjectBase::COUNTER_INPUT:
                        channel->AddIndexToCnMap(index, index);
                        break;
                    // Results of other types, such as outputs, get no map entry.
                    default:
                        break;
                    }
                }
            }
        }
    }

    // Also reached when the creator answered null; the early returns above skip it.
    LOG4CXX_DEBUG(m_logger, "Create " << (protocol ? protocol->getProtocolIdStringCopy() : std::string("nothing")));
    return protocol;
}
