// The XML documents of the web server: object states and events, the log
// and error documents, the setup and the form token.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "object/setup/Option.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "web/WebPageText.h"
#include "web/WebServer.h"

namespace Gateway::Web {

namespace {

const char* const kDeclaration = "<?xml version=\"1.0\"  encoding=\"ISO-8859-1\" ?>";

std::string Document(const char* root, const std::string& body, const std::string& time)
{
    std::string text = kDeclaration;
    text += '<';
    text += root;
    text += '>';
    text += body;
    text += "<timestamp>";
    AppendXmlEscaped(text, time);
    text += "</timestamp></";
    text += root;
    text += '>';
    return text;
}

// The attributes of an output that was commanded: the kind of its last
// command and the response to it ("none" while it has not come), for
// example command="execute" confirmation="exec done OK". Nothing for an
// output never commanded.
template <class State>
std::string OutputAttributes(const State& state)
{
    if (!state.commanded)
        return {};
    std::string confirmation = state.confirmed ? Database::ResponseTypeText(state.confirmation.responseType) : "none";
    while (!confirmation.empty() && confirmation.back() == ' ')
        confirmation.pop_back();
    std::string text = " command=\"";
    text += Database::CommandTypeText(state.command.commandType);
    text += "\" confirmation=\"";
    text += confirmation;
    text += '"';
    return text;
}

} // namespace

std::string WebServer::localTimeText() const
{
    const boost::posix_time::ptime utc = getUtcTime();
    const Database::TimeZonePtr& zone = getTimeZone();
    if (!zone)
        return boost::posix_time::to_simple_string(utc) + " UTC";
    const boost::local_time::local_date_time local(utc, zone);
    return boost::posix_time::to_simple_string(local.local_time()) + " " +
           (local.is_dst() ? zone->dst_zone_abbrev() : zone->std_zone_abbrev());
}

WebServer::TextParts WebServer::EventDocumentParts(const std::string& url)
{
    TextParts parts;
    parts.reserve(16);
    parts.push_back(PieceOf(std::make_shared<const std::string>(std::string(kDeclaration) + "<qv7event>")));
    if (AsksGeneralInterrogation(url))
        parts.push_back(PieceOf(ObjectStates()));
    const QueryHandle handle = ParseQueryHandle(url);
    std::size_t start = 0;
    uint64_t lastId = 0;
    // A page of at most n entries (the page's history by pages): with qh,
    // those after it (the query handle is then the last one listed); with
    // before=id, those before that id; else the newest n. Where the web
    // server reads the event journal, an entry's id is its event's journal
    // sequence, and a page reaches past the buffer's oldest entry into what
    // the journal still holds.
    const std::string pageText = QueryValue(url, "n");
    const uint64_t pageSize = std::min<uint64_t>(std::strtoull(pageText.c_str(), nullptr, 10), WebEventBuffer::kLimit + 1);
    const std::string beforeText = QueryValue(url, "before");
    uint64_t firstId = 0;
    // The part to read from the journal: sequences from journalFrom up to
    // journalEnd, the newest (before, newest n) or the oldest (after a handle).
    uint64_t journalFrom = 0, journalEnd = 0;
    bool journalNewest = true;
    std::size_t memoryListed = 0;
    uint64_t memoryLast = 0;
    const bool journal = pageSize != 0 && getDatabase().isJournalRoad(getEventBufferId());
    // Where the answer's entries from the journal go: before the buffer's.
    const std::size_t journalAt = parts.size();
    {
        // The lock is held only while references to the entries are taken;
        // their bytes are copied into the answer after it is given back.
        std::lock_guard<std::mutex> hold(m_lock);
        lastId = m_events.LastId();
        firstId = m_events.FirstId();
        if (pageSize == 0) {
            start = m_events.ListAfter(handle, parts);
        } else if (!beforeText.empty() || !handle.present) {
            // The newest n before an id (the newest n: before the one after
            // the newest).
            const uint64_t before = beforeText.empty() ? lastId + 1 : std::strtoull(beforeText.c_str(), nullptr, 10);
            const std::size_t end = m_events.Position(before);
            const std::size_t from = end > pageSize ? end - static_cast<std::size_t>(pageSize) : 0;
            memoryListed = m_events.ListPositions(from, end, parts);
            if (memoryListed < pageSize) {
                journalFrom = 1;
                journalEnd = std::min(before, firstId);
            }
        } else {
            // The n after a handle: from the journal while the handle lies
            // below the buffer's oldest entry, then from the buffer. A handle
            // of another server (beyond the newest, or no number) starts
            // with the buffer's oldest.
            const bool known = handle.numeric && handle.value <= lastId;
            std::size_t from = 0;
            if (known && handle.value >= firstId)
                from = m_events.Position(handle.value + 1);
            else if (known)
                journalFrom = handle.value + 1, journalEnd = firstId, journalNewest = false;
            memoryListed = m_events.ListPositions(from, from + static_cast<std::size_t>(pageSize), parts);
            if (memoryListed > 0)
                memoryLast = m_events.IdAt(from + memoryListed - 1);
        }
    }
    if (journal) {
        const uint64_t journalFirst = getDatabase().journalFirstSequence();
        // The oldest entry the page can still ask for.
        firstId = std::min(firstId, std::max<uint64_t>(journalFirst, 1));
        const std::size_t wanted = static_cast<std::size_t>(pageSize) - (journalNewest ? memoryListed : 0);
        if (journalEnd > journalFrom && wanted > 0) {
            auto text = std::make_shared<std::string>();
            uint64_t oldest = 0, newest = 0;  // of the journal's part
            const std::size_t listed =
                journalEntries(journalFrom, journalEnd, wanted, journalNewest, *text, oldest, newest);
            if (!journalNewest && listed > 0) {
                // After a handle below the buffer: the journal's part alone
                // (at most n); the page goes on from its last entry.
                parts.resize(journalAt);
                memoryLast = newest;
            }
            if (listed > 0)
                parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(journalAt), PieceOf(std::move(text)));
        }
    }
    if (handle.present && beforeText.empty() && pageSize != 0)
        lastId = memoryLast != 0 ? memoryLast : lastId;
    if (handle.present) {
        LOG4CXX_DEBUG(GetLogger(), "Client EntryId: " << handle.value);
        LOG4CXX_DEBUG(GetLogger(), "Event buffer index: " << start);
    }
    auto tail = std::make_shared<std::string>();
    *tail += "<queryHandle>";
    *tail += std::to_string(lastId);
    *tail += "</queryHandle>";
    if (pageSize != 0) {
        // The oldest entry the page can ask for (held, or in the journal),
        // so the page knows where its history ends.
        *tail += "<firstId>";
        *tail += std::to_string(firstId);
        *tail += "</firstId>";
        // The events this server's road lost unread since the gateway
        // started (an object's history or the event journal overran before
        // the web server took them): the page's events view says its
        // history lacks them.
        *tail += "<lost>";
        *tail += std::to_string(getDatabase().getEventBufferLost(getEventBufferId()));
        *tail += "</lost>";
    }
    *tail += "<timestamp>";
    AppendXmlEscaped(*tail, localTimeText());
    *tail += "</timestamp></qv7event>";
    parts.push_back(PieceOf(std::move(tail)));
    return parts;
}

std::string WebServer::EventDocument(const std::string& url)
{
    std::string text;
    for (const TextPiece& part : EventDocumentParts(url))
        text.append(part.data, part.size);
    return text;
}

std::shared_ptr<const std::string> WebServer::ObjectStates()
{
    const auto now = std::chrono::steady_clock::now();
    std::size_t reserve = 0;
    {
        std::lock_guard<std::mutex> hold(m_statesLock);
        const bool fresh = m_states && now - m_statesTime <= std::chrono::milliseconds(kStatesMaxAgeMs);
        // While one request reads the database the others keep the reading
        // before, instead of queueing behind it.
        if (fresh || (m_states && m_statesReading))
            return m_states;
        m_statesReading = true;
        reserve = m_states ? m_states->size() : 0;
    }
    auto text = std::make_shared<std::string>();
    text->reserve(reserve);
    try {
        ObjectStatesToXml(*text);
    } catch (...) {
        std::lock_guard<std::mutex> hold(m_statesLock);
        m_statesReading = false;
        throw;
    }
    std::lock_guard<std::mutex> hold(m_statesLock);
    m_states = std::move(text);
    m_statesTime = now;
    m_statesReading = false;
    return m_states;
}

void WebServer::ObjectStatesToXml(std::string& out)
{
    CDatabaseEngine& database = getDatabase();
    const bool outputs = !m_forbidOutputs->Get();
    objectTables();
    try {
        const uint32_t aiCount = database.getAnalogInputCount();
        for (uint32_t i = 0; i < aiCount; ++i) {
            Database::SAnalogInput record;
            database.getAnalogInputValue(i, record);
            // Without its slave link an analog input shows its stored value
            // and no address.
            const AnalogLink link = analogLinkOf(i);
            AppendObjectElement(out, "AI", link.linked ? addressOf(KindAI, i) : std::string(), record.invalid,
                                record.notTopical, record.overflow, FloatText(analogValue(i, record)));
        }
        if (outputs) {
            const uint32_t aoCount = database.getAnalogOutputCount();
            for (uint32_t i = 0; i < aoCount; ++i) {
                Database::SAnalogOutputCommand record;
                database.getAnalogOutputCommandValue(i, record);
                AppendObjectElement(out, "AO", addressOf(KindAO, i), false, false, false, FloatText(record.value),
                                    OutputAttributes(database.getAnalogOutputState(i)));
            }
        }
        const uint32_t cnCount = database.getCounterInputCount();
        for (uint32_t i = 0; i < cnCount; ++i) {
            Database::SCounterInput record;
            database.getCounterInputValue(i, record);
            AppendObjectElement(out, "CN", addressOf(KindCN, i), record.invalid, record.notTopical, record.overflow,
                                std::to_string(record.value));
        }
        const uint32_t diCount = database.getDigitalInputCount();
        for (uint32_t i = 0; i < diCount; ++i) {
            Database::SDigitalInput record;
            database.getDigitalInputValue(i, record);
            AppendObjectElement(out, "DI", addressOf(KindDI, i), record.invalid, record.notTopical, false,
                                std::to_string(static_cast<unsigned>(record.value)));
        }
        if (outputs) {
            const uint32_t doCount = database.getDigitalOutputCount();
            for (uint32_t i = 0; i < doCount; ++i) {
                Database::SDigitalOutputCommand record;
                database.getDigitalOutputCommandValue(i, record);
                AppendObjectElement(out, "DO", addressOf(KindDO, i), false, false, false,
                                    std::to_string(static_cast<unsigned>(record.value)),
                                    OutputAttributes(database.getDigitalOutputState(i)));
            }
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
}

float WebServer::analogValue(uint32_t index, const Database::SAnalogInput& record)
{
    const AnalogLink link = analogLinkOf(index);
    if (!link.linked || !record.normalized)
        return record.value;
    const float max = link.scaleMax == 0.0f ? 1.0f : link.scaleMax;
    return (max - link.scaleMin) * record.value + link.scaleMin;
}

std::string WebServer::LogDocument(const std::string& url, bool errorLog)
{
    const std::string path = errorLog ? m_varLogPath + "/error.log" : m_logPath + "/console.log";
    std::string body;
    std::ifstream file(path, std::ios::binary);
    if (file.is_open())
        body = LogLinesToXml(file, url);
    else
        LOG4CXX_ERROR(GetLogger(), "can't open log file " << path);
    return Document(errorLog ? "qv7error" : "qv7log", body, localTimeText());
}

std::string WebServer::SetupDocument() const
{
    return Document("qv7config", m_setupText, localTimeText());
}

std::string WebServer::TokenDocument(const std::string& sessionId)
{
    const std::string token = RandomHex(4);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const int slot = m_sessions.Find(sessionId);
        if (slot == WebSessionTable::kNone)
            return {};
        m_sessions.SetToken(slot, token);
    }
    return Document("qv7token", token, localTimeText());
}

} // namespace Gateway::Web
