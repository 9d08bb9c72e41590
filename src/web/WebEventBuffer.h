#pragma once
// The web event buffer: the events the web server took from its database
// event buffer, each kept as a finished "<entry>" element with its id (the
// event's journal sequence where the web server reads the event journal, so
// the page pages on into what the journal holds beyond the buffer; else a
// running count), so any number of browsers can each ask for what came after
// the last entry they saw. The web server holds its lock around every call.
//
// The entry texts lie one after the other in segments of fixed capacity
// that never move and whose written bytes never change. A listing under the
// lock therefore only takes references to the segments (a few per thousand
// entries); the bytes are copied into the answer after the lock is given
// back, while the polling step goes on appending behind them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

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

// A run of text that stays valid, unchanged, as long as its owner is held.
struct TextPiece {
    std::shared_ptr<const void> owner;
    const char* data = nullptr;
    std::size_t size = 0;
};

// The whole text as one piece.
TextPiece PieceOf(std::shared_ptr<const std::string> text);

// One "<entry>" element of the event document, with its id.
void AppendEventEntry(std::string& out, uint64_t id, const WebEventFields& fields);

class WebEventBuffer {
public:
    // The buffer holds at most this many entries plus one.
    static constexpr std::size_t kLimit = 10240;
    // The capacity of one segment (an entry longer than that gets a segment
    // of its own size).
    static constexpr std::size_t kSegmentBytes = 16 * 1024;

    // Empty; the first entry gets the id after lastId (0 for a web server
    // that has just started; a test starts a buffer that has run for long).
    explicit WebEventBuffer(uint64_t lastId = 0) : m_lastId(lastId) {}

    // Makes the entry and appends it; with more than kLimit entries present
    // the oldest is dropped first. Ids ascend: without an id (0) the entry
    // gets the one after LastId(); an id given (the event's journal
    // sequence) may leave gaps. An id at or below LastId() of an entry held
    // or passed over is one already shown: nothing is appended (answers 0);
    // one below every entry held starts the buffer anew (a journal that
    // began again). Answers the id.
    uint64_t Append(const WebEventFields& fields, uint64_t id = 0);
    // Adds to out the pieces holding the entries after the one whose id
    // equals the handle; every entry when no entry has it (or the handle is
    // not a number); none when the handle is absent. Answers the position
    // listing started at (the number of entries left out). The pieces stay
    // valid and unchanged after the lock is given back, whatever is appended
    // or dropped later.
    std::size_t ListAfter(const QueryHandle& handle, std::vector<TextPiece>& out) const;
    // The pieces holding the entries with ids from first to last (both
    // kept; clipped to the entries held), oldest first. Answers the number
    // of entries listed.
    std::size_t ListRange(uint64_t first, uint64_t last, std::vector<TextPiece>& out) const;
    // The pieces of the entries at positions from (0: the oldest held) up
    // to, not including, to; answers the number listed.
    std::size_t ListPositions(std::size_t from, std::size_t to, std::vector<TextPiece>& out) const;
    // The number of entries held whose id is below id.
    std::size_t Position(uint64_t id) const;
    // The id of the entry at that position (below Size()).
    uint64_t IdAt(std::size_t position) const;
    // The id of the oldest entry held (LastId() + 1 while empty).
    uint64_t FirstId() const { return m_size == 0 ? m_lastId + 1 : IdAt(0); }
    // The same listing appended to out as text.
    std::size_t AppendAfter(const QueryHandle& handle, std::string& out) const;
    uint64_t LastId() const { return m_lastId; }
    std::size_t Size() const { return m_size; }

private:
    struct Segment {
        explicit Segment(std::size_t bytes) : capacity(bytes), text(new char[bytes]) {}
        const std::size_t capacity;
        const std::unique_ptr<char[]> text;
        std::size_t used = 0;           // bytes written; never rewritten
        std::vector<uint32_t> starts;   // where each entry begins
        std::vector<uint64_t> ids;      // each entry's id, ascending
    };
    std::deque<std::shared_ptr<Segment>> m_segments;
    std::size_t m_frontDropped = 0;     // entries of the first segment dropped
    std::size_t m_size = 0;
    uint64_t m_lastId = 0;
    std::string m_entry;                // the entry being made
};

// One "<object>" element of the object-state document; extraAttributes
// (ready-made, each with its leading blank) go after isOverflow.
void AppendObjectElement(std::string& out, const char* type, const std::string& addressUp, bool invalid,
                         bool notTopical, bool overflow, const std::string& content,
                         const std::string& extraAttributes = {});

} // namespace Gateway::Web
