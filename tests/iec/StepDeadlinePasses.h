#pragma once
// Passes of the old main tick (one step every 2 ms of a fake clock) over
// gateway stations on serial lines the test carries by hand, each pass judged
// against the deadline the station's channel reported before it. A pass whose
// step acts (writes octets, counts a timeout or a retry, changes the link's
// communication state or the protocol's polling state) must have been
// announced due within the tick, unless octets arrived for it (received
// octets ask for a step of their own). A pass that begins with nothing due
// within the tick counts as quiet.
//
// The same run again with the quiet passes' steps left out, as the sleeping
// tick leaves them out, must act in the same passes with the same octets: a
// step that changed only inner state (a pause ended, an answer taken) late
// shows as a later act.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/CProtocolIec.h"
#include "iec/IecTestSupport.h"
#include "port/Port.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/setup/SerialPortSetup.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"

namespace kavex::test::iec {

// A serial port (9600 baud, 8N1) whose buffers the test fills and empties:
// what the station wrote is taken off its out buffer, what the line brings
// is put into its in buffer.
class HandCarriedPort : public Gateway::Port::Port {
public:
    HandCarriedPort()
        : m_in(new Gateway::Port::CircularBufferTemplate<65536>()),
          m_out(new Gateway::Port::CircularBufferTemplate<65536>()),
          m_buffers(&m_in, &m_out),
          m_setup(1, 9600, 8, 0, 1, 0, false)
    {
    }
    Gateway::Port::PortSetup* GetPortSetup() override { return &m_setup; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return &m_setup; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &m_buffers; }
    bool IsOpen() override { return open; }
    void ClearBuffers() override
    {
        m_in.Clear();
        m_out.Clear();
    }
    void Close(const std::string&) override { open = false; }
    void ReadWrite() override {}
    void Print(std::ostream& out) const override { out << "hand-carried line"; }

    ByteVector TakeWritten()
    {
        uint8_t block[4096];
        ByteVector out;
        uint32_t n;
        while ((n = m_out.PopBlock(block, sizeof block)) > 0)
            out.insert(out.end(), block, block + n);
        return out;
    }
    void Bring(const ByteVector& octets)
    {
        if (!octets.empty())
            m_in.PushBlock(octets.data(), static_cast<uint32_t>(octets.size()));
    }
    uint32_t Waiting() { return m_in.Size(); }

    bool open = true;

private:
    libcpp::Communication::ThreadSafeBuffer m_in;
    libcpp::Communication::ThreadSafeBuffer m_out;
    Gateway::Port::IoBufferImpl m_buffers;
    libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::SerialPortSetup> m_setup;
};

// What a pass may change of one station, read before and after its step.
struct StationState {
    uint64_t timeouts = 0;
    uint64_t retries = 0;
    bool removed = false;
    bool communicationOk = false;
    int polling = 0;

    static StationState Of(CProtocolIec& protocol)
    {
        StationState s;
        s.timeouts = protocol.getTimeoutsTotal();
        s.retries = protocol.getRetriesTotal();
        s.removed = protocol.isRemovedFromPolling();
        s.polling = static_cast<int>(protocol.getPollingState());
        auto* layer = static_cast<CIecDataLayer*>(protocol.getEngine());
        s.communicationOk = layer != nullptr && layer->GetLinkLayer()->IsCommunicationOk();
        return s;
    }
    bool operator!=(const StationState& o) const
    {
        return timeouts != o.timeouts || retries != o.retries || removed != o.removed ||
               communicationOk != o.communicationOk || polling != o.polling;
    }
};

// The tally of a run of passes of one station.
struct PassTally {
    int passes = 0;
    int quiet = 0;
    int acted = 0;
    int unannounced = 0;
};

// Judges one pass of a station: due is what its channel reported before the
// pass, woken whether octets or a command arrived for it since.
inline void JudgePass(PassTally& tally, const char* who, std::chrono::milliseconds due, bool woken,
                      const StationState& before, const StationState& after, bool wrote, int pass)
{
    ++tally.passes;
    const bool acted = wrote || before != after;
    if (acted)
        ++tally.acted;
    if (acted && !woken && due > StepSchedule::kTickPeriod) {
        ++tally.unannounced;
        ADD_FAILURE() << who << ": unannounced step at pass " << pass << " (due in " << due.count()
                      << " ms; wrote " << wrote << ", timeouts " << before.timeouts << "->" << after.timeouts
                      << ", retries " << before.retries << "->" << after.retries << ", polling " << before.polling
                      << "->" << after.polling << ", link ok " << before.communicationOk << "->"
                      << after.communicationOk << ")";
    }
    if (due > StepSchedule::kTickPeriod)
        ++tally.quiet;
}

// What a station did, pass by pass: what it wrote (the head of its frame up
// to the type identification, and the count of octets: time tags of the
// database's own events read the real clock) and its state after every pass
// that changed it.
struct ActTrace {
    std::vector<std::string> acts;
    StationState last;

    void Record(int pass, const ByteVector& written, const StationState& now)
    {
        if (!written.empty())
            acts.push_back(std::to_string(pass) + " wrote " + std::to_string(written.size()) + " octets " +
                           Hex(ByteVector(written.begin(), written.begin() + std::min<std::size_t>(written.size(), 7))));
        if (now != last)
            acts.push_back(std::to_string(pass) + " timeouts " + std::to_string(now.timeouts) + " polling " +
                           std::to_string(now.polling) + " link ok " + std::to_string(now.communicationOk) +
                           " removed " + std::to_string(now.removed));
        last = now;
    }
};

// What a master did over a run, observed before each pass, for the figures
// of its removal from polling (the test's milliseconds): when it wrote, was
// removed, counted a timeout, and began to wait out its remove time.
struct RemovalRecord {
    std::vector<long long> requestsAt, removedAt, timeoutsAt, waitsAt;

    void Observe(CProtocolIec& protocol, const ActTrace& trace, long long now)
    {
        for (; m_acts < trace.acts.size(); ++m_acts)
            if (trace.acts[m_acts].find(" wrote ") != std::string::npos)
                requestsAt.push_back(now);
        if (protocol.isRemovedFromPolling() != m_removed) {
            m_removed = !m_removed;
            if (m_removed)
                removedAt.push_back(now);
        }
        if (protocol.getTimeoutsTotal() != m_timeouts) {
            m_timeouts = protocol.getTimeoutsTotal();
            timeoutsAt.push_back(now);
        }
        if (protocol.getPollingState() != m_polling) {
            m_polling = protocol.getPollingState();
            if (m_polling == CProtocol::POLLING_WAIT_REMOVE_TIME)
                waitsAt.push_back(now);
        }
    }

private:
    std::size_t m_acts = 0;
    bool m_removed = false;
    uint64_t m_timeouts = 0;
    int m_polling = -1;
};

// The first difference of two traces ("" when they are the same).
inline std::string FirstDifference(const ActTrace& every, const ActTrace& skipping)
{
    const std::size_t n = std::min(every.acts.size(), skipping.acts.size());
    for (std::size_t i = 0; i < n; ++i)
        if (every.acts[i] != skipping.acts[i])
            return "every pass: " + every.acts[i] + "\nquiet passes left out: " + skipping.acts[i];
    if (every.acts.size() != skipping.acts.size())
        return "every pass: " + std::to_string(every.acts.size()) +
               " acts; quiet passes left out: " + std::to_string(skipping.acts.size());
    return std::string();
}

} // namespace kavex::test::iec
