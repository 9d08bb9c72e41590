/*
 * Builds, feeds and tears down a protocol stack behind an opaque handle. Makers for link and data
 * layers are registered in a shared table; iec_create looks up one of each, creates the queues and
 * configuration engines, and joins them. The handle is the data layer, from which the other calls
 * reach every part. iec_configure files object records in the engines, iec_process runs one step
 * for a port, and the event functions use one queue per direction. These calls need a handle from
 * a successful iec_create that iec_destroy has not yet taken.
 */
#include "iec/IecStack.h"

#include <cstring>
#include <map>
#include <mutex>

#include <log4cxx/logger.h>

#include "iec/CConfigurationTable.h"
#include "iec/CEventQueue.h"
#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "object/log/NErrorLogger.h"
#include "object/setup/SetupNode.h"
#include "protocol/CProtocol.h"

namespace {

// The lock guards both maps; each access below takes it first.
struct Makers {
    std::mutex lock;
    std::map<uint32_t, IecLinkLayerMaker> link;
    std::map<int32_t, IecDataLayerMaker> data;
};

// The table is built on first use, so static initialisers in other source files can register
// makers whatever order they run in.
Makers& TheMakers()
{
    static Makers makers;
    return makers;
}

// Types without a link layer of their own fold to 0 instead of failing: type 5, for example, uses
// the maker registered under 0.
uint32_t LinkSelector(uint32_t type)
{
    return type == 1 || type == 10 || type == 20 || type == 21 ? type : 0;
}

int32_t KindSelector(int32_t kind) { return kind == 1 ? 1 : 0; }

bool Is104(uint32_t type) { return type == 20 || type == 21; }

// An unsigned child text of the node; fallback when it is missing or not a
// number.
uint32_t ChildNumber(const SetupNode& node, const char* name, uint32_t fallback)
{
    const char* text = node.FindChild(name).GetText();
    if (text == nullptr)
        return fallback;
    try {
        return Helper::FromString<unsigned int>(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

// A second registration for a selector replaces the first, and an empty maker removes it. Stacks
// already built are not affected.
void RegisterIecLinkLayer(uint32_t typeSelector, IecLinkLayerMaker maker)
{
    Makers& m = TheMakers();
    std::lock_guard<std::mutex> guard(m.lock);
    if (maker)
        m.link[typeSelector] = std::move(maker);
    else
        m.link.erase(typeSelector);
}

void RegisterIecDataLayer(int32_t kindSelector, IecDataLayerMaker maker)
{
    Makers& m = TheMakers();
    std::lock_guard<std::mutex> guard(m.lock);
    if (maker)
        m.data[kindSelector] = std::move(maker);
    else
        m.data.erase(kindSelector);
}

// Applies the same selectors as iec_create. True means that both makers exist; either may still
// return null when it is run.
bool IecStackCanBuild(uint32_t type, int32_t kind)
{
    Makers& m = TheMakers();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.link.count(LinkSelector(type)) && m.data.count(KindSelector(kind));
}

// Returns null when the record is missing, its size differs from this build's SIecConf, a maker is
// not registered, or a maker returns null. The parts made up to then are freed on the way out.
void* iec_create(const SIecConf* record, int size)
{
    if (!record || size != static_cast<int>(sizeof(SIecConf)))
        return nullptr;
    IecLinkLayerMaker linkMaker;
    IecDataLayerMaker dataMaker;
    {
        // The makers are copied out so that they run with the lock released; one that registers or
        // queries makers itself would otherwise deadlock on the non-recursive mutex.
        Makers& m = TheMakers();
        std::lock_guard<std::mutex> guard(m.lock);
        auto l = m.link.find(LinkSelector(record->type));
        auto d = m.data.find(KindSelector(record->kind));
        if (l == m.link.end() || d == m.data.end())
            return nullptr;
        linkMaker = l->second;
        dataMaker = d->second;
    }
    // Flags are changed on a copy, so the caller's record stays as it was passed in.
    SIecConf conf = *record;
    SIecStackSettings settings;
    const SetupNode* node = conf.protocol ? &conf.protocol->getProtocolNode() : nullptr;
    // The 104 types take k and w from the setup, with 100 and 1 when an entry is missing or not a
    // number, and have a two-octet cause of transmission whatever the setup says.
    if (Is104(conf.type)) {
        if (node) {
            settings.k = ChildNumber(*node, "k", 100);
            settings.w = ChildNumber(*node, "w", 1);
        }
        conf.setFlag(SIecConf::kLinkOption, false);
        conf.setFlag(SIecConf::kTimeSyncEnabled, false);
        settings.twoOctetCause = true;
    } else {
        if (LinkSelector(conf.type) == 0)
            conf.setFlag(SIecConf::kTimeSyncEnabled, false);
        // Only a configured length of exactly 2 selects two octets; a missing entry reads as 0.
        // Kind 1 skips the setting.
        if (conf.kind != 1 && node) {
            settings.twoOctetCause = ChildNumber(node->FindChild("Address"), "CauseOfTransmissionLength", 0) == 2;
        }
    }

    // The parts, owned by the handle's destruction below.
    auto coreToProtocol = std::make_unique<CEventQueue>();
    auto protocolToCore = std::make_unique<CEventQueue>();
    auto master = std::make_unique<CConfigurationEngine>();
    auto slave = std::make_unique<CConfigurationEngine>();
    std::unique_ptr<CIecLinkLayer> link(linkMaker(conf, settings));
    if (!link)
        return nullptr;
    link->SetLogger(log4cxx::Logger::getLogger("Gateway.link"));
    // The data layer gets plain pointers; ownership stays with the local unique_ptrs until nothing
    // can return early any more.
    SIecStackParts parts{link.get(), coreToProtocol.get(), protocolToCore.get(), master.get(), slave.get()};
    std::unique_ptr<CIecDataLayer> data(dataMaker(conf, settings, parts));
    if (!data)
        return nullptr;
    // The link is made first because the data layer's maker needs it, so the way back can only be
    // joined here.
    link->SetDataLayer(data.get());
    // From here on the parts are reachable only through the data layer's getters, which
    // iec_destroy uses to find and delete them.
    link.release();
    coreToProtocol.release();
    protocolToCore.release();
    master.release();
    slave.release();
    return data.release();
}

void iec_destroy(void* handle)
{
    if (!handle)
        return;
    auto* data = static_cast<CIecDataLayer*>(handle);
    // The getters must be read before the data layer is deleted. It goes first because it was
    // given pointers to the others.
    CIecLinkLayer* link = data->GetLinkLayer();
    CEventQueue* coreToProtocol = data->GetCoreToProtocolQueue();
    CEventQueue* protocolToCore = data->GetProtocolToCoreQueue();
    CConfigurationEngine* master = data->GetMasterConfiguration();
    CConfigurationEngine* slave = data->GetSlaveConfiguration();
    delete data;
    delete link;
    delete coreToProtocol;
    delete protocolToCore;
    delete master;
    delete slave;
}

// The order matters: the port state and received octets must be in the buffer before main() runs,
// and the output is collected afterwards so that this step's answer leaves with it. A call without
// received octets still runs the stack, which lets its timers act. The caller keeps portIndex
// below the link's port buffer count.
int iec_process(void* handle, const uint8_t* rx, int rxLength, uint8_t* tx, int* txLength, int txCapacity,
                uint32_t portIndex, bool portOpen)
{
    auto* data = static_cast<CIecDataLayer*>(handle);
    CPortBuffer* buffer = data->GetLinkLayer()->GetPortBuffer(portIndex);
    buffer->SetConnected(portOpen);
    if (rx && rxLength > 0)
        buffer->PutReceivedData(static_cast<uint32_t>(rxLength), rx);
    const int result = data->main();
    // A negative capacity must become 0 here, since the cast would turn it into a huge unsigned
    // number.
    const uint32_t capacity = tx && txCapacity > 0 ? static_cast<uint32_t>(txCapacity) : 0;
    const uint32_t sent = buffer->GetSendData(capacity, tx);
    if (txLength)
        *txLength = static_cast<int>(sent);
    return result;
}

// Returns the code of the oldest event, or 0 without touching size when the queue is empty or the
// event did not fit.
int iec_getEvent(void* handle, uint8_t* buffer, int* size, int capacity)
{
    CEventQueue* queue = static_cast<CIecDataLayer*>(handle)->GetProtocolToCoreQueue();
    const CEventQueue::CEvent* event = queue->peekFirstEvent();
    if (event == nullptr)
        return 0;
    // Data and code are taken before the deletion below, which ends the life of the event pointed
    // to.
    const int32_t n = event->getEventData(buffer, capacity > 0 ? static_cast<uint32_t>(capacity) : 0);
    const int code = static_cast<int>(event->getEventCode());
    // The event is removed even when it did not fit, so one that is too large cannot block those
    // behind it.
    queue->deleteFirstEvent();
    if (n < 0) {
        NErrorLogger::logError("Warning: iec_getEvent Event data buffer too small");
        return 0;
    }
    if (size)
        *size = n;
    return code;
}

void iec_putEvent(void* handle, int32_t code, const void* data, int length)
{
    CEventQueue* queue = static_cast<CIecDataLayer*>(handle)->GetCoreToProtocolQueue();
    // A negative length counts as 0 and gives an event without data.
    queue->insertEvent(
        CEventQueue::CEvent(static_cast<uint32_t>(code), data, length > 0 ? static_cast<uint32_t>(length) : 0));
}

namespace {

// Copies a record out only when its size matches exactly; otherwise it logs the warning and leaves
// out untouched. Copying also spares the caller any alignment rule. Record must be trivially
// copyable.
template <typename Record>
bool Take(const void* bytes, int size, Record& out, const char* warning)
{
    if (!bytes || size != static_cast<int>(sizeof(Record))) {
        NErrorLogger::logError(warning);
        return false;
    }
    std::memcpy(&out, bytes, sizeof(Record));
    return true;
}

// Values other than 1 and 2 become 0.
uint32_t SubType(uint8_t value) { return value == 1 || value == 2 ? value : 0; }

} // namespace

// Master kinds go to the master engine and slave kinds to the slave engine. A record of the wrong
// size is logged and skipped, and the caller gets no result, so the remaining objects can still be
// configured.
void iec_configure(void* handle, unsigned kind, const void* record, int size)
{
    auto* data = static_cast<CIecDataLayer*>(handle);
    CConfigurationEngine& master = *data->GetMasterConfiguration();
    CConfigurationEngine& slave = *data->GetSlaveConfiguration();
    switch (kind) {
    case DiMaster: {
        SIecMasterDiConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong di master configuration structure size"))
            master.addDiObject(r.id, r.address, SIecDiObject());
        break;
    }
    case AiMaster: {
        SIecMasterAiConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong ai master configuration structure size"))
            master.addAiObject(r.id, r.address, SIecAiObject{r.rawMinimum, r.rawMaximum, 0});
        // A master's analog input carries its raw range and always subtype 0; the slave's carries
        // its scale range and a configured subtype.
        break;
    }
    case CiMaster: {
        SIecMasterCiConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong ci master configuration structure size"))
            master.addCiObject(r.id, r.address, SIecCiObject());
        break;
    }
    case DoMaster: {
        SIecMasterDoConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong do master configuration structure size")) {
            SIecDoObject conf;
            // Bit 1 is kept in place, not shifted down: flags 3 gives octets 2 and 46, flags 0
            // gives 0 and 45.
            conf.octets[0] = r.flags & 0x02;
            conf.octets[1] = (r.flags & 0x01) ? 46 : 45;
            master.addDoObject(r.id, r.address, conf);
        }
        break;
    }
    case DiSlave: {
        SIecSlaveDiConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong di slave configuration structure size"))
            slave.addDiObject(r.id, r.address, SIecDiObject{SubType(r.subType)});
        break;
    }
    case AiSlave: {
        SIecSlaveAiConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong ai slave configuration structure size"))
            slave.addAiObject(r.id, r.address, SIecAiObject{r.scaleMinimum, r.scaleMaximum, SubType(r.subType)});
        break;
    }
    case CiSlave: {
        SIecSlaveCiConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong ci slave configuration structure size"))
            slave.addCiObject(r.id, r.address, SIecCiObject());
        break;
    }
    case DoSlave: {
        SIecSlaveDoConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong do slave configuration structure size"))
            slave.addDoObject(r.id, r.address, SIecDoObject());
        break;
    }
    case AoSlave: {
        SIecSlaveAoConf r;
        if (Take(record, size, r, "Warning: iec_configure wrong ao slave configuration structure size"))
            slave.addAoObject(r.id, r.address, SIecAoObject());
        break;
    }
    default:
        NErrorLogger::logError("Warning: iec_configure unknown configuration");
        break;
    }
}
