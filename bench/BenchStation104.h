#pragma once
// Our IEC 104 controlled station as the gateway runs it, on the tests'
// stand-in core, for the benchmarks that set it beside lib60870-C's CS104
// server: single points in a real database (the first `points` digital
// inputs, information object addresses from firstIoa), the protocol adapter
// with its 104 link layer (window k, w) on a channel, a TCP server port on
// 127.0.0.1 served by the socket manager's thread, the main tick (one channel
// step and the database's event refill, re-armed 2 ms after each pass) on two
// I/O service threads, and the channel stepped when its port receives bytes
// or the database stores an event. A journal, when given, is attached to the
// database and the station's event buffer is its road.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/local_time/local_time.hpp>

#include "LoopbackSockets.h"
#include "StandInCore.h"
#include "core/retranslation/Translator.h"
#include "database/engine/CDatabaseEngine.h"
#include "iec/CProtocolIec.h"
#include "iec/app/Iec101Registration.h"
#include "iec/link104/LinkLayerMakers.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpPort.h"
#include "port/network/TcpIpServerSetup.h"
#include "protocol/CChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"

namespace Database::Journal {
class EventJournal;
}

namespace bench {

// Channel::EnableStepOnReceive where the channel has it (a benchmark built
// against an older tree steps on the tick alone).
template <class Channel>
auto EnableStepOnReceive(Channel& channel, int) -> decltype(channel.EnableStepOnReceive(), bool())
{
    channel.EnableStepOnReceive();
    return true;
}
template <class Channel>
bool EnableStepOnReceive(Channel&, long)
{
    return false;
}

// The core stand-in: `points` digital inputs in a real database, UTC.
class StationCore : public kavex::test::StandInCore {
public:
    StationCore(const char* name, uint32_t points) : StandInCore(name)
    {
        for (uint32_t i = 0; i < points; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        database = std::make_unique<CDatabaseEngine>(objects);
        zone.reset(new boost::local_time::posix_time_zone("UTC0"));
    }
    CDatabaseEngine& GetDatabase() override { return *database; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    Retranslation2::Translator& GetTranslator() override { return translator; }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }
    CProtocol* FindProtocol(const std::string& id) override
    {
        for (CProtocol* protocol : protocols)
            if (protocol->getId() == id)
                return protocol;
        throw std::runtime_error("protocol not found!");
    }

    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
    Database::TimeZonePtr zone;
    Retranslation2::Translator translator;
};

class Station104 {
public:
    struct Options {
        const char* name = "BenchStation104";
        uint32_t points = 10000;
        int firstIoa = 1;
        int commonAddress = 1;
        int k = 12;
        int w = 8;
        // Attached to the database before the station is set up; null for
        // none.
        std::shared_ptr<Database::Journal::EventJournal> journal;
    };

    explicit Station104(const Options& options)
        : m_journal(options.journal),
          m_core(options.name, options.points),
          m_setup(nullptr, FreePort(), 1, Gateway::Port::Network::IpAddress("127.0.0.1")),
          m_in(new Ring),
          m_out(new Ring),
          m_buffers(&m_in, &m_out),
          m_port(std::make_shared<Gateway::Port::Network::TcpIpPort>(&m_manager, &m_setup, &m_buffers)),
          m_protocolSetup(CSetupProtocol::IEC104_SLAVE, 1, false, 0)
    {
        if (m_journal)
            m_core.database->AttachJournal(m_journal);
        ::Iec::RegisterLinkLayers();
        Gateway::Iec::RegisterIec101DataLayer();
        m_protocolSetup.addSetup(
            std::make_unique<CSetupGeneralConf>(1, 2, options.commonAddress, 3, true, false, 0, false, 500));
        auto* slave = m_protocolSetup.addSetup(std::make_unique<CSetupSlaveObjects>(&m_core.objects));
        m_protocolSetup.addSetup(std::make_unique<CSetupMasterObjects>());
        for (uint32_t i = 0; i < options.points; ++i)
            slave->addDigitalInput(m_core.objects.getDigitalInput(i), options.firstIoa + static_cast<int>(i), 1);
        m_channel.AddPort(m_port);
        const std::string device = "<Device><Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"1\"/><k>" +
                                   std::to_string(options.k) + "</k><w>" + std::to_string(options.w) +
                                   "</w></Protocol></Device>";
        m_device = SetupNode(XMLNode::parseString(device.c_str(), "Device"));
        m_protocol = std::make_unique<CProtocolIec>(&m_channel, &m_protocolSetup, m_device);
        m_protocol->SetSetupNode(m_device);
        m_protocol->Configure(m_device.GetChild("Protocol"));
        m_protocol->setId("station");
        const uint32_t buffer = m_core.database->registerNewEventBuffer();
        m_protocol->setEventBufferId(buffer);
        if (m_journal)
            m_core.database->setJournalRoad(buffer, m_protocol->getId(), m_protocol->EventJournalKinds());
        m_core.protocols.push_back(m_protocol.get());
        m_channel.sendGatewayInitializationToProtocols();
        stepOnReceive = EnableStepOnReceive(m_channel, 0);
        // As the gateway does: a stored event steps the station's channel.
        if (stepOnReceive)
            m_core.database->SetEventSignal([this] { m_channel.RequestStep(); });

        m_manager.SetListenAddress("127.0.0.1");
        m_port->Configure();
        m_manager.Start();
        for (int i = 0; i < 2; ++i)
            m_pool.emplace_back([this] { m_core.GetIoService().run(); });
        boost::asio::post(m_core.GetIoService(), [this] { Tick(); });
    }
    ~Station104()
    {
        m_stopping = true;
        m_work.reset();
        m_core.GetIoService().stop();
        for (auto& thread : m_pool)
            thread.join();
        m_manager.RequestStop();
        m_manager.Join();
        if (m_journal)
            m_core.database->AttachJournal(nullptr);
    }
    Station104(const Station104&) = delete;
    Station104& operator=(const Station104&) = delete;

    CDatabaseEngine& Database() { return *m_core.database; }
    CProtocolIec& Protocol() { return *m_protocol; }
    uint16_t Port() const { return m_setup.GetPortNumber(); }
    // Passes of the main tick so far.
    uint64_t Passes() const { return m_passes.load(); }

    // The channel is stepped on received bytes and stored events.
    bool stepOnReceive = false;

private:
    using Ring = Gateway::Port::CircularBufferTemplate<65536>;

    // One pass of the gateway's main tick for this channel, every 2 ms.
    void Tick()
    {
        if (m_stopping)
            return;
        ++m_passes;
        m_channel.channelMain();
        m_core.database->scanActiveEvents();
        m_tick.expires_after(std::chrono::milliseconds(2));
        m_tick.async_wait([this](const boost::system::error_code& error) {
            if (!error)
                Tick();
        });
    }

    std::shared_ptr<Database::Journal::EventJournal> m_journal;
    StationCore m_core;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{m_core.GetIoService().get_executor()};
    boost::asio::steady_timer m_tick{m_core.GetIoService()};
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_passes{0};
    std::vector<std::thread> m_pool;
    Gateway::Port::Network::SocketManagerImpl m_manager;
    Gateway::Port::Network::TcpIpServerSetup m_setup;
    libcpp::Communication::ThreadSafeBuffer m_in;
    libcpp::Communication::ThreadSafeBuffer m_out;
    Gateway::Port::IoBufferImpl m_buffers;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> m_port;
    CChannel m_channel{&m_core, nullptr, SetupNode()};
    CSetupProtocol m_protocolSetup;
    SetupNode m_device;
    std::unique_ptr<CProtocolIec> m_protocol;
};

} // namespace bench
