#include "object/log/DeferredLog.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <log4cxx/logger.h>

namespace Gateway::Object::DeferredLog {

namespace {

struct Line {
    // The logging library keeps every logger it made until it shuts down,
    // which happens only after the writer has stopped.
    log4cxx::Logger* logger;
    uint8_t length;
    char text[MaxText];
};

// Room for the lines of an interrogation of 10,000 objects and more, taken
// once when the writer starts.
constexpr std::size_t Capacity = 16384;

class Writer {
public:
    void Info(const log4cxx::LoggerPtr& logger, const char* text, std::size_t length)
    {
        length = std::min(length, MaxText);
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_running) {
            hold.unlock();
            logger->forcedLog(log4cxx::Level::getInfo(), std::string(text, length));
            return;
        }
        m_room.wait(hold, [this] { return m_count < Capacity || !m_running; });
        if (!m_running) {
            hold.unlock();
            logger->forcedLog(log4cxx::Level::getInfo(), std::string(text, length));
            return;
        }
        Line& line = m_ring[(m_first + m_count) % Capacity];
        line.logger = logger.get();
        line.length = static_cast<uint8_t>(length);
        std::memcpy(line.text, text, length);
        // Only the first line of a burst wakes the writer: it takes every
        // line that waits before it sleeps again.
        if (m_count++ == 0 && m_idle)
            m_work.notify_one();
    }

    void Start()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_running || m_thread.joinable())
            return;
        m_ring.resize(Capacity);
        m_running = true;
        m_thread = std::thread([this] { Run(); });
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stopping = true;
            m_work.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard<std::mutex> hold(m_lock);
        m_running = false;
        m_stopping = false;
        m_room.notify_all();
    }

private:
    void Run()
    {
        std::string text;
        text.reserve(MaxText);
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_idle = true;
            m_work.wait(hold, [this] { return m_count > 0 || m_stopping; });
            m_idle = false;
            if (m_count == 0)
                return;
            // The line is copied out, so a waiting producer may reuse its
            // place while the library writes it.
            const Line& line = m_ring[m_first];
            log4cxx::Logger* logger = line.logger;
            text.assign(line.text, line.length);
            m_first = (m_first + 1) % Capacity;
            if (m_count-- == Capacity)
                m_room.notify_all();
            hold.unlock();
            try {
                logger->forcedLog(log4cxx::Level::getInfo(), text);
            } catch (...) {
                // A failing appender loses this line, never the writer.
            }
            hold.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_room;
    std::vector<Line> m_ring;
    std::size_t m_first = 0;
    std::size_t m_count = 0;
    bool m_running = false;
    bool m_stopping = false;
    bool m_idle = false;
    std::thread m_thread;
};

Writer& TheWriter()
{
    // Never destroyed: a line logged during the exit finds it whole.
    static Writer* writer = new Writer;
    return *writer;
}

} // namespace

void Info(const log4cxx::LoggerPtr& logger, const char* text, std::size_t length)
{
    TheWriter().Info(logger, text, length);
}

void Start() { TheWriter().Start(); }

void Stop() { TheWriter().Stop(); }

} // namespace Gateway::Object::DeferredLog
