#include "web/WebAlarms.h"

#include <algorithm>

#include "web/WebPageText.h"

namespace Gateway::Web {

void MemoryAlarmStore::Changed(const AlarmEntry& entry)
{
    for (AlarmEntry& e : m_entries)
        if (e.id == entry.id) {
            e = entry;
            return;
        }
    m_entries.push_back(entry);
}

WebAlarms::WebAlarms(std::vector<AlarmRule> rules, std::unique_ptr<AlarmStore> store)
    : m_rules(std::move(rules)), m_store(std::move(store)), m_activeEntry(m_rules.size(), 0)
{
    for (const AlarmEntry& e : m_store->Load()) {
        if (e.rule >= m_rules.size())
            continue;
        m_entries.push_back(e);
        m_lastId = std::max(m_lastId, e.id);
        if (e.clearedMs == 0)
            m_activeEntry[e.rule] = static_cast<int64_t>(e.id);
    }
}

void WebAlarms::changed(const AlarmEntry& entry)
{
    m_store->Changed(entry);
    // The history: what is cleared and acknowledged goes first when the
    // list is long; what is active or unacknowledged stays.
    while (m_entries.size() > kHistory) {
        const auto done = std::find_if(m_entries.begin(), m_entries.end(),
                                       [](const AlarmEntry& e) { return e.clearedMs != 0 && e.ackedMs != 0; });
        if (done == m_entries.end())
            break;
        m_entries.erase(done);
    }
}

void WebAlarms::Evaluate(int kind, uint32_t index, double value, bool invalid, int64_t nowMs)
{
    if (invalid)
        return;
    for (std::size_t r = 0; r < m_rules.size(); ++r) {
        const AlarmRule& rule = m_rules[r];
        if (rule.kind != kind || rule.index != index)
            continue;
        bool holds = false;
        switch (rule.test) {
        case AlarmRule::Test::State: holds = static_cast<int>(value) == static_cast<int>(rule.limit); break;
        case AlarmRule::Test::Above: holds = value > rule.limit; break;
        case AlarmRule::Test::Below: holds = value < rule.limit; break;
        }
        if (holds && m_activeEntry[r] == 0) {
            AlarmEntry e;
            e.id = ++m_lastId;
            e.rule = r;
            e.value = value;
            e.raisedMs = nowMs;
            m_entries.push_back(e);
            m_activeEntry[r] = static_cast<int64_t>(e.id);
            changed(e);
        } else if (!holds && m_activeEntry[r] != 0) {
            for (AlarmEntry& e : m_entries)
                if (e.id == static_cast<uint64_t>(m_activeEntry[r])) {
                    e.clearedMs = nowMs;
                    changed(e);
                    break;
                }
            m_activeEntry[r] = 0;
        }
    }
}

bool WebAlarms::Acknowledge(uint64_t id, const std::string& user, int64_t nowMs)
{
    for (AlarmEntry& e : m_entries)
        if (e.id == id) {
            if (e.ackedMs != 0)
                return false;
            e.ackedMs = nowMs;
            e.ackedBy = user;
            changed(e);
            return true;
        }
    return false;
}

std::size_t WebAlarms::Unacknowledged() const
{
    return static_cast<std::size_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [](const AlarmEntry& e) { return e.ackedMs == 0; }));
}

std::size_t WebAlarms::Active() const
{
    return static_cast<std::size_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [](const AlarmEntry& e) { return e.clearedMs == 0; }));
}

std::string WebAlarms::Json() const
{
    std::string out = "{\"unacknowledged\":";
    AppendJsonNumber(out, static_cast<double>(Unacknowledged()));
    out += ",\"active\":";
    AppendJsonNumber(out, static_cast<double>(Active()));
    out += ",\"rules\":";
    AppendJsonNumber(out, static_cast<double>(m_rules.size()));
    out += ",\"alarms\":[";
    bool first = true;
    for (auto e = m_entries.rbegin(); e != m_entries.rend(); ++e) {
        const AlarmRule& rule = m_rules[e->rule];
        out += first ? "{" : ",{";
        first = false;
        out += "\"id\":";
        AppendJsonNumber(out, static_cast<double>(e->id));
        out += ",\"kind\":";
        AppendJsonString(out, rule.kind == 0 ? "DI" : rule.kind == 1 ? "AI" : "CN");
        out += ",\"i\":";
        AppendJsonNumber(out, rule.index);
        out += ",\"a\":";
        AppendJsonString(out, rule.address);
        out += ",\"rule\":";
        AppendJsonString(out, rule.text);
        out += ",\"value\":";
        AppendJsonNumber(out, e->value);
        out += ",\"raised\":";
        AppendJsonNumber(out, static_cast<double>(e->raisedMs));
        out += ",\"cleared\":";
        AppendJsonNumber(out, static_cast<double>(e->clearedMs));
        out += ",\"acked\":";
        AppendJsonNumber(out, static_cast<double>(e->ackedMs));
        out += ",\"by\":";
        AppendJsonString(out, e->ackedBy);
        out += '}';
    }
    out += "]}";
    return out;
}

} // namespace Gateway::Web
