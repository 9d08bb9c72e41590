// The XML documents of the web server: object states and events, the log
// and error documents, the setup and the form token.
#include <fstream>
#include <sstream>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "object/setup/Option.h"
#include "setup/model/CSetupSlaveObjects.h"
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

std::string WebServer::EventDocument(const std::string& url)
{
    std::string text = kDeclaration;
    text += "<qv7event>";
    if (AsksGeneralInterrogation(url))
        ObjectStatesToXml(text);
    const QueryHandle handle = ParseQueryHandle(url);
    std::size_t start = 0;
    uint64_t lastId = 0;
    {
        // Only the copying of the entries holds the lock.
        std::lock_guard<std::mutex> hold(m_lock);
        start = m_events.AppendAfter(handle, text);
        lastId = m_events.LastId();
    }
    if (handle.present) {
        LOG4CXX_DEBUG(GetLogger(), "Client EntryId: " << handle.value);
        LOG4CXX_DEBUG(GetLogger(), "Event buffer index: " << start);
    }
    text += "<queryHandle>";
    text += std::to_string(lastId);
    text += "</queryHandle><timestamp>";
    AppendXmlEscaped(text, localTimeText());
    text += "</timestamp></qv7event>";
    return text;
}

void WebServer::ObjectStatesToXml(std::string& out)
{
    CDatabaseEngine& database = getDatabase();
    const bool outputs = !m_forbidOutputs->Get();
    // One element per object; a missing comment or link leaves the address
    // empty (and an analog value as stored), logged at debug level.
    auto element = [&](const char* type, uint32_t index, uint32_t kind, bool invalid, bool notTopical,
                       bool overflow, auto content, auto prepare) {
        std::string address;
        try {
            prepare();
            address = upperAddress(index, kind);
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(GetLogger(), e.what());
        }
        AppendObjectElement(out, type, address, invalid, notTopical, overflow, content());
    };
    const auto none = [] {};
    try {
        const uint32_t count = database.getAnalogInputCount();
        for (uint32_t i = 0; i < count; ++i) {
            Database::SAnalogInput record;
            database.getAnalogInputValue(i, record);
            float value = record.value;
            element("AI", i, 1, record.invalid, record.notTopical, record.overflow,
                    [&] { return FloatText(value); },
                    [&] {
                        const auto& link = GetSlaveObjectsSetup().findAnalogInput(i);
                        if (record.normalized) {
                            const float max = link.scaleMax == 0.0f ? 1.0f : link.scaleMax;
                            value = (max - link.scaleMin) * value + link.scaleMin;
                        }
                    });
        }
        if (outputs) {
            const uint32_t aoCount = database.getAnalogOutputCount();
            for (uint32_t i = 0; i < aoCount; ++i) {
                Database::SAnalogOutputCommand record;
                database.getAnalogOutputCommandValue(i, record);
                element("AO", i, 101, false, false, false, [&] { return FloatText(record.value); }, none);
            }
        }
        const uint32_t cnCount = database.getCounterInputCount();
        for (uint32_t i = 0; i < cnCount; ++i) {
            Database::SCounterInput record;
            database.getCounterInputValue(i, record);
            element("CN", i, 2, record.invalid, record.notTopical, record.overflow,
                    [&] { return std::to_string(record.value); }, none);
        }
        const uint32_t diCount = database.getDigitalInputCount();
        for (uint32_t i = 0; i < diCount; ++i) {
            Database::SDigitalInput record;
            database.getDigitalInputValue(i, record);
            element("DI", i, 0, record.invalid, record.notTopical, false,
                    [&] { return std::to_string(static_cast<unsigned>(record.value)); }, none);
        }
        if (outputs) {
            const uint32_t doCount = database.getDigitalOutputCount();
            for (uint32_t i = 0; i < doCount; ++i) {
                Database::SDigitalOutputCommand record;
                database.getDigitalOutputCommandValue(i, record);
                element("DO", i, 100, false, false, false,
                        [&] { return std::to_string(static_cast<unsigned>(record.value)); }, none);
            }
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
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
