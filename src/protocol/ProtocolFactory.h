#pragma once
// Turns one protocol setup of a channel into a live protocol object.
//
// For each protocol setup of a channel, in order, the core's channel creation
// calls Create(channel, protocol setup, device node). The factory first
// records in the channel's index maps which database objects the protocol's
// master links feed (merging links that address the same point of the field
// device, and removing the merged links from the setup), then builds the
// protocol class registered for the protocol type.
//
// The protocol classes live in the libraries above this one, so they are not
// named here: each protocol library registers a creator per type. How to
// register (once at start-up, before the first configuration pass; the core
// calls each library's registration function, e.g. RegisterIecProtocols):
//
//   ProtocolFactory& f = ProtocolFactory::Instance();
//   f.Register(CSetupProtocol::MODBUS_MASTER, ProtocolFactory::Io::Own,
//              [](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
//                  if (s->getProtocolSubType() == 13)
//                      return new ModbusMasterVip(c, s, n);
//                  return new ModbusMaster(c, s, n);
//              });
//   f.RegisterFallback(ProtocolFactory::Io::Bytes,
//                      [](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
//                          return new CProtocolIec(c, s, n);
//                      });
//
// A creator constructs with `new` and returns the protocol (its CProtocol
// constructor has added it to the channel); it may finish the object (the
// co-processor link adds its virtual ports) and may return null to create
// nothing. Io::Bytes marks a protocol that exchanges bytes and messages
// through a CChannel (derived from CProtocol, not Channel2Protocol); Io::Own
// a Channel2Protocol. A Bytes protocol is refused on a Channel2, which gives
// its protocols no byte areas.
//
// Fixed by the factory, whatever is registered: types 6, 15, 401 and 402
// create nothing and log nothing; 310 creates nothing after the closing
// debug line; type 12 (GPRS modem) creates nothing when the CDMA chat file
// exists; after a type 100 (formula) protocol is built, its formula results
// are added to the index maps. A type with no creator of its own logs
// "Invalid protocol type - <type as unsigned>" and is handed to the fallback
// creator (nothing is created when there is none).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "object/model/LoggerFwd.h"
#include "object/setup/SetupNode.h"

class CChannel;
class CProtocol;
class CSetupProtocol;

class ProtocolFactory {
public:
    enum class Io {
        Bytes,  // a CProtocol that exchanges bytes and messages through its channel
        Own,    // a Channel2Protocol
    };
    using Creator = std::function<CProtocol*(CChannel*, CSetupProtocol*, const SetupNode&)>;

    // An empty table; the logger "Gateway.ProtocolFactory".
    ProtocolFactory();
    ProtocolFactory(const ProtocolFactory&) = delete;
    ProtocolFactory& operator=(const ProtocolFactory&) = delete;

    // The factory of the process.
    static ProtocolFactory& Instance();

    // The creator of one protocol type; replaces an earlier one. A type that
    // never creates a protocol (6, 15, 310, 401, 402) or an empty creator
    // throws std::logic_error.
    void Register(uint32_t type, Io io, Creator creator);
    // The creator of every type without a creator of its own.
    void RegisterFallback(Io io, Creator creator);
    void Unregister(uint32_t type);
    void UnregisterFallback();
    bool IsRegistered(uint32_t type) const;

    // The new protocol, attached to the channel, or null when the type
    // creates nothing. A protocol constructor's exception passes to the
    // caller; the index map entries made before stay.
    CProtocol* Create(CChannel* channel, CSetupProtocol* setup, const SetupNode& node);

    // Step one of Create: the channel's index maps from the protocol's master
    // links, merging equal links (same master address, master address index
    // and object address) into the key of the first, whose list then holds
    // every merged object's database index; the merged links are removed.
    static void AddMasterLinksToIndexMaps(CChannel& channel, CSetupProtocol& setup);

    log4cxx::LoggerPtr& GetLogger() { return m_logger; }

private:
    struct Entry {
        Io io;
        Creator creator;
    };
    // The entry for the type: its own or the fallback (after the "Invalid
    // protocol type" line); empty when there is neither.
    std::optional<Entry> lookUp(uint32_t type);

    log4cxx::LoggerPtr m_logger;
    mutable std::mutex m_tableLock;
    std::map<uint32_t, Entry> m_table;
    std::optional<Entry> m_fallback;
};
