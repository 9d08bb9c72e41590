#pragma once
// The page's alarms: which inputs alarm (a digital input in a state, an
// analog input or counter above or below a limit, as the plant's web-server
// port names them), the list of alarms raised, cleared and acknowledged (by
// whom, when), and the count of those not acknowledged.
//
// An alarm follows the process image: the page's event road raises and
// clears it as the events come, and the rules are judged against the
// present values at a start and whenever that road lost events (a flood
// beyond what the event store holds), so an event the road lost leaves no
// alarm missed and none raised after its value cleared.
//
// The list lives in an AlarmStore: the in-memory one keeps it while the
// gateway runs; the file store keeps it across a restart in the gateway's
// data folder (Load at start, each change appended as it happens). Alarms
// are state, not history: they are kept apart from the event journal, whose
// oldest events go when it is full. The web server holds its own lock
// around every call.
#include <cstdint>
#include <deque>
#include <functional>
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
    // The entry left the list (its history is full).
    virtual void Removed(uint64_t id) { (void)id; }
};

class MemoryAlarmStore : public AlarmStore {
public:
    std::vector<AlarmEntry> Load() override { return m_entries; }
    void Changed(const AlarmEntry& entry) override;
    void Removed(uint64_t id) override;

private:
    std::vector<AlarmEntry> m_entries;
};

// The list in a file of text lines, one appended per change ("A" and the
// entry's fields, its rule by its text so a plant that reorders its rules
// keeps the alarms of each; "R" and the id of an entry removed). Load takes
// the last line of each id. The file is written anew (a temporary file,
// renamed) once it holds many more lines than entries. A line that cannot
// be read is passed over and counted; a write that fails is counted and the
// list goes on in memory.
class FileAlarmStore : public AlarmStore {
public:
    FileAlarmStore(std::string path, std::vector<std::string> ruleTexts);
    std::vector<AlarmEntry> Load() override;
    void Changed(const AlarmEntry& entry) override;
    void Removed(uint64_t id) override;
    unsigned long Unreadable() const { return m_unreadable; }
    unsigned long WriteFailures() const { return m_writeFailures; }

private:
    std::string lineOf(const AlarmEntry& entry) const;
    void append(const std::string& line);
    void rewrite();

    std::string m_path;
    std::vector<std::string> m_ruleTexts;
    std::vector<AlarmEntry> m_entries;  // the list as the file holds it, in id order
    std::size_t m_lines = 0;
    unsigned long m_unreadable = 0;
    unsigned long m_writeFailures = 0;
};

class WebAlarms {
public:
    // Entries kept once cleared and acknowledged (the newest).
    static constexpr std::size_t kHistory = 1000;

    WebAlarms(std::vector<AlarmRule> rules, std::unique_ptr<AlarmStore> store);
    const std::vector<AlarmRule>& Rules() const { return m_rules; }
    // A new reading of an input from the page's event road: raises the
    // alarm of each of its rules that now holds and was not active, clears
    // each active one that no longer holds. An invalid reading changes
    // nothing. sequence: the event's journal sequence where the road reads
    // the event journal, 0 where it reads the image's event histories. A
    // reading older than the present values the rules were last judged
    // against (JudgePresent) is passed over: those values hold it already,
    // and it would take an alarm back in time.
    void Evaluate(int kind, uint32_t index, double value, bool invalid, int64_t nowMs, uint64_t sequence = 0);
    // A rule's object as the process image holds it now.
    struct Present {
        double value = 0;
        bool invalid = false;
        int64_t timeMs = 0;        // its time of change: an alarm it raises or clears takes it
        uint32_t olderEvents = 0;  // its events the road has yet to hand over (a road that reads the histories)
    };
    // Judges every rule against the present value of its object (at a start
    // and whenever the road lost events). before: the journal sequence from
    // which the road's events are newer than the values read (0 where the
    // road reads the histories, whose events Present::olderEvents counts);
    // read before the values, so an event between the two is judged again,
    // never passed over. lost: the events the road lost so far; the list
    // says how many, and when it last judged after a loss.
    void JudgePresent(const std::function<Present(const AlarmRule&)>& present, uint64_t before, uint64_t lost,
                      int64_t nowMs);
    // The operator's acknowledgement; false for no such alarm or one
    // acknowledged before.
    bool Acknowledge(uint64_t id, const std::string& user, int64_t nowMs);
    std::size_t Unacknowledged() const;
    std::size_t Active() const;
    // The list for the page, newest first: {"unacknowledged":n,"active":n,
    // "rules":n,"lost":n,"judged":ms,"alarms":[...]}: lost the events the
    // road lost, judged when the rules were judged after the last loss (0
    // before any).
    std::string Json() const;

private:
    void changed(const AlarmEntry& entry);
    // Raises or clears the rule's alarm for the value.
    void judge(std::size_t rule, double value, int64_t nowMs);
    std::vector<AlarmRule> m_rules;
    std::unique_ptr<AlarmStore> m_store;
    std::deque<AlarmEntry> m_entries;
    std::vector<int64_t> m_activeEntry;  // per rule: the id of its active alarm, 0 none
    uint64_t m_lastId = 0;
    // Per rule: events of its object older than the last judgment still to
    // come from a road that reads the histories.
    std::vector<uint32_t> m_olderEvents;
    uint64_t m_judgedBefore = 0;  // journal events below it are older than the last judgment
    uint64_t m_lost = 0;
    int64_t m_judgedMs = 0;
};

} // namespace Gateway::Web
