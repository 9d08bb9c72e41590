#pragma once
// What the values document of the page sends: each object's last reading
// with the version at which it last changed, so a page that holds version V
// is sent only the objects changed after V instead of the whole table (a
// plant of 65,535 objects sends a few changes a second, not 2 MB).
//
// A reading pass takes every object's record; a record that differs from
// the one before gets the pass's version, which is one more than the last
// pass that changed anything. The versions start over with each web server,
// so the epoch (random per server) tells a page holding another server's
// version that it must take everything again.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Gateway::Web {

// One object's reading as the page shows it: an input's value, quality bits
// and time of change; an output's last commanded value, command type + 1,
// response type + 1 (0: none) and count of stored commands (in time).
struct ValueRecord {
    double value = 0;
    int64_t time = 0;  // an input's time of change; an output's stored commands
    uint32_t a = 0;
    uint32_t b = 0;
    bool operator==(const ValueRecord& o) const
    {
        // The same bits: NaN equals NaN, -0 differs from 0 (the page shows it).
        return std::memcmp(&value, &o.value, sizeof value) == 0 && time == o.time && a == o.a && b == o.b;
    }
};

class WebValueVersions {
public:
    static constexpr int kKinds = 5;

    explicit WebValueVersions(std::string epoch) : m_epoch(std::move(epoch)) {}

    // Takes one pass's records of a kind (its whole table, index order). A
    // table that grew or shrank is taken whole.
    void Take(int kind, const std::vector<ValueRecord>& records);
    // Ends a pass: the records that changed since the pass before carry the
    // new version.
    void EndPass();
    uint64_t Version() const { return m_version; }
    const std::string& Epoch() const { return m_epoch; }
    // Whether a page holding version since of epoch must take every object.
    bool NeedsAll(uint64_t since, const std::string& epoch) const
    {
        return since == 0 || epoch != m_epoch || since > m_version;
    }
    // Calls visit(index, record) for each object of the kind changed after
    // version since (every object when since is 0).
    template <class Visit>
    void ChangedSince(int kind, uint64_t since, Visit visit) const
    {
        const Table& table = m_tables[kind];
        for (std::size_t i = 0; i < table.records.size(); ++i)
            if (since == 0 || table.versions[i] > since)
                visit(static_cast<uint32_t>(i), table.records[i]);
    }
    std::size_t Count(int kind) const { return m_tables[kind].records.size(); }

private:
    struct Table {
        std::vector<ValueRecord> records;
        std::vector<uint64_t> versions;
    };
    Table m_tables[kKinds];
    std::string m_epoch;
    uint64_t m_version = 1;
    bool m_changed = false;
};

} // namespace Gateway::Web
