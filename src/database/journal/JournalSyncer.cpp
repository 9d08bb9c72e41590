/*
 * Runs the journal's Sync on a worker thread: a request sets a due flag under the lock and wakes
 * the loop, and requests that arrive before the loop takes the flag share one sync.
 */
#include "database/journal/JournalSyncer.h"

#include "database/journal/EventJournal.h"

namespace Database::Journal {

JournalSyncer::JournalSyncer(std::shared_ptr<EventJournal> journal) : m_journal(std::move(journal))
{
    m_thread = std::thread([this] { run(); });
    m_journal->SetSyncHandOff([this] { request(); });
}

JournalSyncer::~JournalSyncer()
{
    m_journal->SetSyncHandOff(nullptr);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void JournalSyncer::request()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_due)
            return;
        m_due = true;
    }
    m_wake.notify_one();
}

void JournalSyncer::run()
{
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_due || m_stop; });
        if (m_stop)
            return;
        m_due = false;
        // Unlocked during the sync, so request() need not wait for it and can set m_due again for
        // another round.
        hold.unlock();
        m_journal->Sync();
        hold.lock();
    }
}

} // namespace Database::Journal
