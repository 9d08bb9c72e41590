#pragma once
// The page's alarms: which inputs alarm (a digital input in a state, an
// analog input or counter above or below a limit, as the plant's web-server
// port names them), the list of alarms raised, cleared and acknowledged (by
// whom, when), and the count of those not acknowledged.
//
// The list lives in an AlarmStore: the in-memory one here keeps it while the
// gateway runs; a store on the event journal keeps it across a restart
// (Load at start, each change appended as it happens). The web server holds
// its own lock around every call.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "web/WebAlarmRules.h"

namespace Gateway::Web {

struct AlarmEntry {
    uint64_t id = 0;
    std::size_t rule = 0;  // position among the rules
    double value = 0;      // the value that raised it
    int64_t raisedMs = 0;
    int64_t clearedMs = 0;  // 0 while active
    int64_t ackedMs = 0;    // 0 while not acknowledged
    std::string ackedBy;
};

// Where the list is kept. Each change is handed over as it happens, so a
// store on disk appends one record per change; Load gives the list back at
// start.
class AlarmStore {
public:
    virtual ~AlarmStore() = default;
    virtual std::vector<AlarmEntry> Load() = 0;
    virtual void Changed(const AlarmEntry& entry) = 0;
};

class MemoryAlarmStore : public AlarmStore {
public:
    std::vector<AlarmEntry> Load() override { return m_entries; }
    void Changed(const AlarmEntry& entry) override;

private:
    std::vector<AlarmEntry> m_entries;
};

class WebAlarms {
public:
    // Entries kept once cleared and acknowledged (the newest).
    static constexpr std::size_t kHistory = 1000;

    WebAlarms(std::vector<AlarmRule> rules, std::unique_ptr<AlarmStore> store);
    const std::vector<AlarmRule>& Rules() const { return m_rules; }
    // A new reading of an input: raises the alarm of each of its rules that
    // now holds and was not active, clears each active one that no longer
    // holds. An invalid reading changes nothing.
    void Evaluate(int kind, uint32_t index, double value, bool invalid, int64_t nowMs);
    // The operator's acknowledgement; false for no such alarm or one
    // acknowledged before.
    bool Acknowledge(uint64_t id, const std::string& user, int64_t nowMs);
    std::size_t Unacknowledged() const;
    std::size_t Active() const;
    // The list for the page, newest first: {"unacknowledged":n,"alarms":[...]}.
    std::string Json() const;

private:
    void changed(const AlarmEntry& entry);
    std::vector<AlarmRule> m_rules;
    std::unique_ptr<AlarmStore> m_store;
    std::deque<AlarmEntry> m_entries;
    std::vector<int64_t> m_activeEntry;  // per rule: the id of its active alarm, 0 none
    uint64_t m_lastId = 0;
};

} // namespace Gateway::Web
