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
// Lines the writer takes from the queue at a time.
constexpr std::size_t Batch = 256;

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
        // Lines are copied out in batches, so a producer in a burst seldom
        // meets the writer on the lock, and may reuse their places while
        // the library writes them.
        std::vector<Line> batch(Batch);
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_idle = true;
            m_work.wait(hold, [this] { return m_count > 0 || m_stopping; });
            m_idle = false;
            if (m_count == 0)
                return;
            const std::size_t n = std::min(m_count, Batch);
            for (std::size_t i = 0; i < n; ++i)
                batch[i] = m_ring[(m_first + i) % Capacity];
            m_first = (m_first + n) % Capacity;
            const bool wasFull = m_count == Capacity;
            m_count -= n;
            if (wasFull)
                m_room.notify_all();
            hold.unlock();
            for (std::size_t i = 0; i < n; ++i) {
                text.assign(batch[i].text, batch[i].length);
                try {
                    batch[i].logger->forcedLog(log4cxx::Level::getInfo(), text);
                } catch (...) {
                    // A failing appender loses this line, never the writer.
                }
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
