#pragma once
// The web event buffer: the events the web server took from its database
// event buffer, each kept as a finished "<entry>" element with a running id,
// so any number of browsers can each ask for what came after the last entry
// they saw. Plain data: the web server holds its lock around every call.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "web/WebText.h"

namespace Gateway::Web {

// The values of one entry; texts are escaped when the entry is made.
struct WebEventFields {
    const char* type = "DI";  // "DI", "AI" or "CN"
    std::string addressUp;
    std::string timestamp;
    bool invalid = false;
    bool notTopical = false;
    bool noTime = false;
    bool overflow = false;
    std::string content;
};

class WebEventBuffer {
public:
    // The buffer holds at most this many entries plus one.
    static constexpr std::size_t kLimit = 10240;

    // Makes the entry with the next id and appends it; with more than
    // kLimit entries present the oldest is dropped first. Answers the id.
    uint64_t Append(const WebEventFields& fields);
    // Appends to out the entries after the one whose id equals the handle;
    // every entry when no entry has it (or the handle is not a number);
    // none when the handle is absent. Answers the position listing started
    // at (the number of entries left out).
    std::size_t AppendAfter(const QueryHandle& handle, std::string& out) const;
    uint64_t LastId() const { return m_lastId; }
    std::size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        uint64_t id;
        std::string text;
    };
    std::deque<Entry> m_entries;
    uint64_t m_lastId = 0;
};

// One "<object>" element of the object-state document.
void AppendObjectElement(std::string& out, const char* type, const std::string& addressUp, bool invalid,
                         bool notTopical, bool overflow, const std::string& content);

} // namespace Gateway::Web
