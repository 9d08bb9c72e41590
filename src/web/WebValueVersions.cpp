#include "web/WebValueVersions.h"

namespace Gateway::Web {

void WebValueVersions::Take(int kind, const std::vector<ValueRecord>& records)
{
    Table& table = m_tables[kind];
    const uint64_t next = m_version + 1;
    if (table.records.size() != records.size()) {
        table.records = records;
        table.versions.assign(records.size(), next);
        m_changed = true;
        return;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (table.records[i] == records[i])
            continue;
        table.records[i] = records[i];
        table.versions[i] = next;
        m_changed = true;
    }
}

void WebValueVersions::EndPass()
{
    if (m_changed)
        ++m_version;
    m_changed = false;
}

} // namespace Gateway::Web
