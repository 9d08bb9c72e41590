#include "web/WebAlarms.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "web/WebPageText.h"

namespace Gateway::Web {

namespace {

void Keep(std::vector<AlarmEntry>& entries, const AlarmEntry& entry)
{
    for (AlarmEntry& e : entries)
        if (e.id == entry.id) {
            e = entry;
            return;
        }
    entries.push_back(entry);
}

void Drop(std::vector<AlarmEntry>& entries, uint64_t id)
{
    entries.erase(std::remove_if(entries.begin(), entries.end(), [id](const AlarmEntry& e) { return e.id == id; }),
                  entries.end());
}

std::string HexText(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "x";  // never empty: the fields are split at blanks
    for (unsigned char c : text) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

bool FromHex(const std::string& hex, std::string& text)
{
    if (hex.empty() || hex[0] != 'x' || hex.size() % 2 != 1)
        return false;
    text.clear();
    for (std::size_t i = 1; i < hex.size(); i += 2) {
        const int high = std::isxdigit(static_cast<unsigned char>(hex[i])) ? std::stoi(hex.substr(i, 1), nullptr, 16) : -1;
        const int low =
            std::isxdigit(static_cast<unsigned char>(hex[i + 1])) ? std::stoi(hex.substr(i + 1, 1), nullptr, 16) : -1;
        if (high < 0 || low < 0)
            return false;
        text += static_cast<char>(high * 16 + low);
    }
    return true;
}

} // namespace

void MemoryAlarmStore::Changed(const AlarmEntry& entry) { Keep(m_entries, entry); }

void MemoryAlarmStore::Removed(uint64_t id) { Drop(m_entries, id); }

FileAlarmStore::FileAlarmStore(std::string path, std::vector<std::string> ruleTexts)
    : m_path(std::move(path)), m_ruleTexts(std::move(ruleTexts))
{
}

std::vector<AlarmEntry> FileAlarmStore::Load()
{
    m_entries.clear();
    m_lines = 0;
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        ++m_lines;
        std::istringstream fields(line);
        std::string what;
        AlarmEntry e;
        fields >> what >> e.id;
        if (what == "R" && fields) {
            Drop(m_entries, e.id);
            continue;
        }
        std::string rule, by, value;
        fields >> rule >> value >> e.raisedMs >> e.clearedMs >> e.ackedMs >> by;
        std::string ruleText;
        char* end = nullptr;
        e.value = std::strtod(value.c_str(), &end);
        if (what != "A" || !fields || e.id == 0 || end == value.c_str() || *end != '\0' || !FromHex(rule, ruleText) ||
            !FromHex(by, e.ackedBy)) {
            ++m_unreadable;
            continue;
        }
        // An alarm of a rule the plant no longer has is dropped.
        const auto at = std::find(m_ruleTexts.begin(), m_ruleTexts.end(), ruleText);
        if (at == m_ruleTexts.end()) {
            Drop(m_entries, e.id);
            continue;
        }
        e.rule = static_cast<std::size_t>(at - m_ruleTexts.begin());
        Keep(m_entries, e);
    }
    std::sort(m_entries.begin(), m_entries.end(), [](const AlarmEntry& a, const AlarmEntry& b) { return a.id < b.id; });
    return m_entries;
}

std::string FileAlarmStore::lineOf(const AlarmEntry& e) const
{
    char value[40];
    std::snprintf(value, sizeof value, "%.17g", e.value);
    const std::string rule = e.rule < m_ruleTexts.size() ? m_ruleTexts[e.rule] : std::string();
    return "A " + std::to_string(e.id) + " " + HexText(rule) + " " + value + " " + std::to_string(e.raisedMs) + " " +
           std::to_string(e.clearedMs) + " " + std::to_string(e.ackedMs) + " " + HexText(e.ackedBy) + "\n";
}

void FileAlarmStore::Changed(const AlarmEntry& entry)
{
    Keep(m_entries, entry);
    append(lineOf(entry));
}

void FileAlarmStore::Removed(uint64_t id)
{
    Drop(m_entries, id);
    append("R " + std::to_string(id) + "\n");
}

void FileAlarmStore::append(const std::string& line)
{
    // Many more lines than entries: the file is written anew instead.
    if (m_lines + 1 > 2 * m_entries.size() + 64) {
        rewrite();
        return;
    }
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
        ++m_writeFailures;
    if (fd >= 0)
        ::close(fd);
    ++m_lines;
}

void FileAlarmStore::rewrite()
{
    std::string text;
    for (const AlarmEntry& e : m_entries)
        text += lineOf(e);
    const std::string temporary = m_path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0640);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!written || ::rename(temporary.c_str(), m_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        ++m_writeFailures;
        return;
    }
    m_lines = m_entries.size();
}

WebAlarms::WebAlarms(std::vector<AlarmRule> rules, std::unique_ptr<AlarmStore> store)
    : m_rules(std::move(rules)), m_store(std::move(store)), m_activeEntry(m_rules.size(), 0),
      m_olderEvents(m_rules.size(), 0)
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
        m_store->Removed(done->id);
        m_entries.erase(done);
    }
}

void WebAlarms::Evaluate(int kind, uint32_t index, double value, bool invalid, int64_t nowMs, uint64_t sequence)
{
    for (std::size_t r = 0; r < m_rules.size(); ++r) {
        const AlarmRule& rule = m_rules[r];
        if (rule.kind != kind || rule.index != index)
            continue;
        // Older than the present value the rule was last judged against.
        if (sequence != 0 ? sequence < m_judgedBefore : m_olderEvents[r] > 0) {
            if (sequence == 0)
                --m_olderEvents[r];
            continue;
        }
        if (!invalid)
            judge(r, value, nowMs);
    }
}

void WebAlarms::JudgePresent(const std::function<Present(const AlarmRule&)>& present, uint64_t before,
                             uint64_t lost, int64_t nowMs)
{
    m_judgedBefore = before;
    for (std::size_t r = 0; r < m_rules.size(); ++r) {
        const Present now = present(m_rules[r]);
        m_olderEvents[r] = now.olderEvents;
        if (!now.invalid)
            judge(r, now.value, now.timeMs);
    }
    if (lost != m_lost)
        m_judgedMs = nowMs;
    m_lost = lost;
}

void WebAlarms::judge(std::size_t r, double value, int64_t nowMs)
{
    const AlarmRule& rule = m_rules[r];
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
    out += ",\"lost\":";
    AppendJsonNumber(out, static_cast<double>(m_lost));
    out += ",\"judged\":";
    AppendJsonNumber(out, static_cast<double>(m_judgedMs));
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
