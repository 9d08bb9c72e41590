// The event journal of the gateway: opened once in the data directory
// ("<var.kavex.path>/journal") with the capacity and sync policy of the
// options, attached to every database the core builds, and a road for each
// protocol that reads it.
#include "core/CGateway.h"

#include <algorithm>

#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "database/journal/EventJournal.h"
#include "database/journal/JournalSyncer.h"
#include "object/settings/Settings.h"
#include "protocol/CProtocol.h"
#include "protocol/StepSchedule.h"
#include "system/SystemPaths.h"

namespace {

// Checks that the key is present before reading it, so an option missing from the settings yields
// the fallback. T must be the type the stored value is read as.
template <class T>
T Option(const char* key, T fallback)
{
    const Gateway::System::Settings& s = Gateway::System::Settings::Instance();
    return s.count(key) == 0 ? fallback : s[key].as<T>();
}

} // namespace

// ReplaceDatabase calls this right after it builds the database and before any protocol gets a
// buffer. The first call builds the journal; each call then attaches it, if there is one, to the
// database m_database holds at that moment.
void CGateway::AttachJournal()
{
    // The flag is set before the attempt, so a journal that is switched off or has no usable
    // directory is not tried again. m_journal then stays empty, and both functions return early on
    // it.
    if (!m_journalTried) {
        m_journalTried = true;
        if (!Option<bool>("journal.enabled", true)) {
            LOG4CXX_INFO(m_setupLogger, "Event journal switched off: events are kept in memory only");
        } else {
            Database::Journal::JournalOptions options;
            options.capacityEvents = Option<uint32_t>("journal.capacity-events", 100000);
            // Widened to 64 bits before the shift: 64 becomes 67108864 bytes, while 4096 would
            // shift to 0 in 32 bits.
            options.capacityBytes = uint64_t(Option<uint32_t>("journal.capacity-mb", 64)) << 20;
            options.syncMs = Option<uint32_t>("journal.sync-ms", 500);
            options.syncEvents = Option<uint32_t>("journal.sync-events", 1000);
            const std::string directory = Gateway::System::DataDirectory() + "/journal";
            auto disk = std::make_shared<Database::Journal::PosixJournalDisk>(directory);
            if (!disk->Usable())
                LOG4CXX_ERROR(m_setupLogger, "Event journal cannot use " << directory
                                                 << ": events are kept in memory only");
            else {
                m_journal = std::make_shared<Database::Journal::EventJournal>(
                    disk, options, log4cxx::Logger::getLogger("journal"));
                m_journalSyncer = std::make_unique<Database::Journal::JournalSyncer>(m_journal);
                // The main tick sleeps until something is due: the journal's
                // sync is, syncMs after a block was written.
                m_journal->SetSyncWake(
                    [](uint64_t inMs) { StepSchedule::DueIn(StepSchedule::Duration(std::min<uint64_t>(inMs, 60000))); });
            }
        }
    }
    if (!m_journal)
        return;
    const CDatabaseEngine::RestoredImage restored = m_database->AttachJournal(m_journal);
    if (restored.objects > 0)
        LOG4CXX_INFO(m_setupLogger, "Event journal restored " << restored.objects
                                        << " object value(s), not topical until the field answers");
    if (restored.objectsGone > 0)
        LOG4CXX_WARN(m_setupLogger, "Event journal: " << restored.objectsGone
                                        << " event(s) of objects the plant no longer has dropped");
}

void CGateway::AttachJournalRoad(CProtocol* protocol, uint32_t bufferId)
{
    if (!m_journal || protocol == nullptr)
        return;
    const uint32_t kinds = protocol->EventJournalKinds();
    // Only the lowest three bits decide whether a road is made: kinds 8 gives none, kinds 9 does.
    // The whole value, not the masked one, is passed on.
    if ((kinds & 7u) == 0)
        return;
    // The road is set on the current database, so bufferId must be one which that database
    // registered.
    m_database->setJournalRoad(bufferId, protocol->getId(), kinds);
    LOG4CXX_DEBUG(m_setupLogger, "Event journal road " << protocol->getId() << " for buffer " << bufferId);
}
