#pragma once
// The web server of a test: a stand-in core with a real database, a channel
// whose port is a TCP server port on a free 127.0.0.1 port, a temporary tree
// for the web, log and key directories, and a command runner that runs
// openssl for real and records everything else (so iptables is never run).
// curl is the outside client.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "port/network/LoopbackPeer.h"
#include "port/network/TcpIpServerSetup.h"
#include "protocol/Channel2.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "system/SysCall.h"
#include "web/WebServer.h"

namespace kavex::test {

// A TCP server port on memory buffers.
class ServerPort : public MemoryPort {
public:
    explicit ServerPort(uint16_t number);
    Gateway::Port::PortSetup* GetPortSetup() override { return &setup; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return &setup; }
    Gateway::Port::Network::TcpIpServerSetup setup;
};

// Records the argument vector of every program call; runs the ones whose
// program is openssl, and nothing else.
class OpenSslRunner {
public:
    using Argv = std::vector<std::string>;
    explicit OpenSslRunner(bool runOpenSsl = true);
    ~OpenSslRunner();
    std::vector<Argv> Calls() const;
    // openssl answers exit status 1 without being run.
    void FailOpenSsl(bool fail) { m_fail = fail; }

private:
    mutable std::mutex m_mutex;
    std::vector<Argv> m_calls;
    bool m_run;
    bool m_fail = false;
    Gateway::System::ProgramRunner m_previous;
    Gateway::System::ProgramRunner m_real;
};

struct HttpAnswer {
    int exitCode = -1;   // curl's exit code (52: empty reply)
    int status = 0;
    std::string headers;
    std::string body;
    bool HasHeader(const std::string& fragment) const;
};

// Runs curl with the arguments (each quoted) and answers what it got.
HttpAnswer Curl(const std::vector<std::string>& arguments);

// Every object of the objects' list as one line "kind index|name|address|
// lower address|device|unit|s" ("s" where it wants a select), read from the
// list's object form (/objects.json) or from its columns form
// (/objects.json?form=columns, slices of at most slice objects). A text that
// is not its form's adds a failure.
std::vector<std::string> ListedObjects(const std::string& objectsJson);
std::vector<std::string> ListedColumns(const std::string& columnsJson,
                                       uint32_t slice = Gateway::Web::WebServer::kObjectSlice);

class WebFixture : public ::testing::Test {
protected:
    WebFixture();
    explicit WebFixture(const FakeCore::Sizes& sizes);
    ~WebFixture() override;

    // Builds the web server from the children of its "Protocol" element.
    Gateway::Web::WebServer& Make(const std::string& protocolChildren);
    // Starts the daemon (first step) and checks it runs.
    void Start();
    std::string Url(const std::string& path, bool https = false) const;
    // curl with digest credentials of the configured user (when given).
    HttpAnswer Get(const std::string& path, bool https = false, const std::vector<std::string>& extra = {});
    // A comment for an object: kind as in the comment registry.
    void Comment(uint32_t index, uint32_t kind, const std::string& upper);

    TempDir tmp;
    SettingsOverride settings;
    FakeCore core;
    CSetupProtocol protocolSetup{CSetupProtocol::WEB_SERVER, 0, false, 0};
    CSetupSlaveObjects* slaves = nullptr;
    Channel2 channel{&core, nullptr, SetupNode()};
    uint16_t port;
    std::shared_ptr<ServerPort> serverPort;
    std::unique_ptr<OpenSslRunner> runner;
    std::unique_ptr<Gateway::Web::WebServer> server;
    std::string user;
    std::string password;
};

} // namespace kavex::test
