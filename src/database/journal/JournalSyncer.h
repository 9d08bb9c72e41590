#pragma once
// The journal's syncer: a thread of its own that makes the fsyncs the sync
// policy calls for, so the gateway's main tick, which steps every channel
// and writes the journal's block, never waits on the medium. It sleeps until
// the journal asks for a sync (at most every journal.sync-ms, or once
// journal.sync-events events are unsynced): an idle gateway's thread wakes
// no more often for it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Database::Journal {

class EventJournal;

class JournalSyncer {
public:
    explicit JournalSyncer(std::shared_ptr<EventJournal> journal);
    // The journal syncs on its callers' threads again; a sync under way
    // ends first.
    ~JournalSyncer();
    JournalSyncer(const JournalSyncer&) = delete;
    JournalSyncer& operator=(const JournalSyncer&) = delete;

private:
    void request();
    void run();

    std::shared_ptr<EventJournal> m_journal;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace Database::Journal
