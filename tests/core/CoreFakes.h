#pragma once
// Stand-ins for the gateway core's tests and benchmark: fake protocols (a
// byte protocol, one doing its own I/O, the co-processor link) with shared
// hooks, a setup object whose model the caller builds, every program option
// at its default, and XML setup texts.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SettingsOverride.h"
#include "core/SystemLink.h"
#include "protocol/CProtocol.h"
#include "protocol/Channel2Protocol.h"
#include "setup/reader/CQv3Setup.h"

namespace kavex::test {

// Every program option at its default, for the life of the object.
class DefaultSettings {
public:
    DefaultSettings();
    SettingsOverride& Override() { return m_override; }
    // Points the root, the data directory and every file the core reads or
    // writes into the tree at dir, and creates the tree's folders.
    void UseTree(const std::string& dir);

private:
    SettingsOverride m_override;
};

// What every fake protocol shares: a trace of polling steps (the id) and
// destructions ("~" and the id), and hooks run in Configure and in the
// destructor.
struct FakeHooks {
    static std::vector<std::string>& Trace();
    static std::function<void(CProtocol&)>& OnConfigure();
    static std::function<void(CProtocol&)>& OnDestroy();
    // Runs in every polling step, after the trace entry.
    static std::function<void(CProtocol&)>& OnProcess();
    // What a fake byte protocol reports as its next deadline; unset: a step
    // on every tick.
    static std::function<std::chrono::milliseconds(CProtocol&)>& Deadline();
};

// A byte protocol that exchanges nothing.
class FakeProtocol : public CProtocol {
public:
    FakeProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node, uint32_t kind);
    ~FakeProtocol() override;
    uint32_t GetProtocolKind() const override { return m_kind; }
    int ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t& txLength, uint32_t) override;
    uint32_t GetEvent(uint8_t*, uint32_t&, uint32_t) override { return 0; }
    void PutEvent(uint32_t, const void*, uint32_t) override {}
    void Configure(const SetupNode& node) override;
    // Like a controlling station, it tells the end of its own general
    // interrogation: the test calls InterrogationEnded. With false the core
    // does not wait for it.
    bool EndsInterrogation() const override { return endsInterrogation; }
    std::chrono::milliseconds NextDeadline() override;

    bool endsInterrogation = true;

private:
    uint32_t m_kind;
};

// A protocol doing its own I/O (the kind the RTC module and the link are).
class FakeOwnProtocol : public Channel2Protocol {
public:
    FakeOwnProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node, uint32_t kind);
    ~FakeOwnProtocol() override;
    uint32_t GetProtocolKind() const override { return m_kind; }
    ProcessReturnValue Process() override;
    void Configure(const SetupNode& node) override;

private:
    uint32_t m_kind;
};

// The co-processor link as the core sees it.
class FakeLink : public FakeOwnProtocol, public Gateway::Core::SystemLink {
public:
    FakeLink(CChannel* channel, CSetupProtocol* setup, const SetupNode& node)
        : FakeOwnProtocol(channel, setup, node, CProtocol::KIND_GW_MODULE)
    {
    }
    void ConfigureSecond(const SetupNode& protocolNode) override;
    void ConfigureFinished() override { ++finished; }

    int second = 0;
    int finished = 0;
    std::string secondNodeTag;
};

// A setup object whose model the test builds in Fill.
class FakeSetup : public CQv3Setup {
public:
    FakeSetup();
    ~FakeSetup() override;

    std::function<void(FakeSetup&)> Fill;
    // Set by the destructor.
    static bool& Destroyed();

    void fillGatewaySetupStructures() override;
    CSetupChannel* getModuleChannel() override { return m_module.get(); }
    void setPortCount(uint32_t) override {}
    std::unique_ptr<CSetupProtocol> createModuleProtocol() override;
    CSetupChannel* createModuleChannel() override;
    uint32_t getPortCount() const override { return 1; }

    // A channel of the model with protocols of the given types (device
    // index 0, 1, ... in order).
    CSetupChannel* AddChannel(std::vector<uint32_t> types, bool master = true, bool priority = false,
                              int32_t redundancyGroup = -1);
    void AddInterface(const std::string& name, const std::string& address, uint32_t prefix,
                      const std::string& gateway);
    // The general block's configuration version.
    void SetConfigurationVersion(uint16_t version);
    // The module channel's protocol types (the system channel).
    void SetModuleTypes(std::vector<uint32_t> types);

private:
    std::unique_ptr<CSetupChannel> m_module;
};

// An XML setup with one device "gw" and the given channel elements.
std::string SetupXml(const std::string& channels, const std::string& deviceExtra = "");

} // namespace kavex::test
