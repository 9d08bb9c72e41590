#pragma once
// The plant's list of inputs that alarm, as the web server's "Alarms"
// element writes it, and its reader: header-only, so kavex-setup's check
// reads the list as the web server will.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace Gateway::Web {

// One input that alarms. kind: 0 DI, 1 AI, 2 CN (the web server's kinds).
struct AlarmRule {
    enum class Test { State, Above, Below };
    int kind = 0;
    std::string address;   // the object's address towards the centre, as the page shows it
    uint32_t index = 0;    // the object's database index (set by the web server)
    Test test = Test::State;
    double limit = 0;      // the state (1 off, 2 on) or the limit
    std::string text;      // "di 31 on", "ai 121 above 90", as the plant wrote it
};

// Reads the plant's alarm list: entries separated by ';', each
// "di <address> on|off", "ai|counter <address> above|below <limit>". Answers
// the rules; a wrong entry sets fault (its text and why, the first one) and
// is left out.
inline std::vector<AlarmRule> ParseAlarmRules(const std::string& text, std::string& fault)
{
    std::vector<AlarmRule> rules;
    std::istringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        std::istringstream words(entry);
        std::string kind, address, test, limit, extra;
        words >> kind >> address >> test >> limit >> extra;
        if (kind.empty())
            continue;
        AlarmRule rule;
        rule.address = address;
        rule.text = kind + " " + address + " " + test + (limit.empty() ? "" : " " + limit);
        const auto wrong = [&](const std::string& why) {
            if (fault.empty())
                fault = "\"" + rule.text + "\": " + why;
        };
        if (kind == "di") {
            rule.kind = 0;
            rule.test = AlarmRule::Test::State;
            if (test != "on" && test != "off") {
                wrong("a digital input alarms on or off");
                continue;
            }
            rule.limit = test == "on" ? 2 : 1;
            if (!limit.empty()) {
                wrong("expected \"di <address> on|off\"");
                continue;
            }
        } else if (kind == "ai" || kind == "counter") {
            rule.kind = kind == "ai" ? 1 : 2;
            if (test != "above" && test != "below") {
                wrong("an analog input or counter alarms above or below a limit");
                continue;
            }
            rule.test = test == "above" ? AlarmRule::Test::Above : AlarmRule::Test::Below;
            char* end = nullptr;
            rule.limit = std::strtod(limit.c_str(), &end);
            if (limit.empty() || *end != '\0' || !std::isfinite(rule.limit) || !extra.empty()) {
                wrong("expected a number as the limit");
                continue;
            }
        } else {
            wrong("expected di, ai or counter");
            continue;
        }
        if (address.empty()) {
            wrong("no address");
            continue;
        }
        rules.push_back(rule);
    }
    return rules;
}

} // namespace Gateway::Web
