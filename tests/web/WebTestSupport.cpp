#include "WebTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "object/xml/XMLNode.h"

namespace kavex::test {

ServerPort::ServerPort(uint16_t number)
    : MemoryPort("web"), setup(nullptr, number, 1, Gateway::Port::Network::IpAddress())
{
}

OpenSslRunner::OpenSslRunner(bool runOpenSsl) : m_run(runOpenSsl)
{
    // An empty runner installs the real one (fork and exec): take it for
    // openssl, then put this recorder in its place.
    m_previous = Gateway::System::SetProgramRunner({});
    m_real = Gateway::System::SetProgramRunner(
        [this](const Gateway::System::ProgramCall& call, std::string* output) {
            {
                std::lock_guard<std::mutex> hold(m_mutex);
                m_calls.push_back(call.argv);
            }
            if (call.argv.empty() || call.argv[0] != "/usr/bin/openssl" || call.background)
                return 0;
            if (m_fail)
                return 1;
            return m_run ? m_real(call, output) : 0;
        });
}

OpenSslRunner::~OpenSslRunner()
{
    Gateway::System::SetProgramRunner(m_previous);
}

std::vector<OpenSslRunner::Argv> OpenSslRunner::Calls() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_calls;
}

bool HttpAnswer::HasHeader(const std::string& fragment) const
{
    return headers.find(fragment) != std::string::npos;
}

HttpAnswer Curl(const std::vector<std::string>& arguments)
{
    static TempDir files;
    static int counter = 0;
    const std::string base = files / ("curl-" + std::to_string(++counter));
    std::string command = "curl -s -m 20 -o '" + base + ".body' -D '" + base + ".head' -w '%{http_code}'";
    for (const std::string& argument : arguments)
        command += " " + Gateway::System::ShellQuote(argument);
    HttpAnswer answer;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return answer;
    char code[16] = {};
    const std::size_t n = std::fread(code, 1, sizeof code - 1, pipe);
    code[n] = '\0';
    const int status = ::pclose(pipe);
    answer.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    answer.status = std::atoi(code);
    answer.headers = TempDir::Read(base + ".head");
    answer.body = TempDir::Read(base + ".body");
    std::remove((base + ".head").c_str());
    std::remove((base + ".body").c_str());
    return answer;
}

WebFixture::WebFixture() : port(FreePort()), serverPort(std::make_shared<ServerPort>(port))
{
    settings.SetPath("path.root", tmp.Path());
    settings.SetPath("www.path", tmp / "www");
    settings.SetPath("log.kavex.path", tmp / "log");
    settings.SetPath("log.var.path", tmp / "varlog");
    settings.SetPath("svg.screens.path", tmp / "svg");
    settings.SetValue("tcp.listen.address", std::string("127.0.0.1"));
    tmp.Write("www/index.html", "<html><body>index</body></html>");
    tmp.Write("etc/ssl/private/.keep", "");
    tmp.Write("etc/ssl/certs/.keep", "");
    channel.AddPort(serverPort);
    auto slaveBlock = std::make_unique<CSetupSlaveObjects>();
    slaves = protocolSetup.addSetup(std::move(slaveBlock));
    runner = std::make_unique<OpenSslRunner>();
}

WebFixture::~WebFixture()
{
    server.reset();
}

Gateway::Web::WebServer& WebFixture::Make(const std::string& protocolChildren)
{
    const std::string text = "<Device><Protocol>" + protocolChildren + "</Protocol></Device>";
    SetupNode device(XMLNode::parseString(text.c_str(), "Device"));
    server = std::make_unique<Gateway::Web::WebServer>(&channel, &protocolSetup, device);
    core.Register(*server);
    return *server;
}

void WebFixture::Start()
{
    ASSERT_EQ(server->Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
    ASSERT_TRUE(server->IsRunning());
}

std::string WebFixture::Url(const std::string& path, bool https) const
{
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

HttpAnswer WebFixture::Get(const std::string& path, bool https, const std::vector<std::string>& extra)
{
    std::vector<std::string> arguments;
    if (!user.empty())
        arguments = {"--digest", "-u", user + ":" + password};
    if (https)
        arguments.insert(arguments.end(), {"--cacert", server->CertFile()});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(Url(path, https));
    return Curl(arguments);
}

void WebFixture::Comment(uint32_t index, uint32_t kind, const std::string& upper)
{
    protocolSetup.getObjectComments().add(index, kind, ObjectComment("low", upper, "comment"));
}

} // namespace kavex::test
