/*
 * Runs a web server inside the test process on a loopback port and talks to it through an external
 * curl process. A test calls Make to build the server, Start to bring it up, and then Get, which
 * puts together the arguments and hands them to Curl; Start and an https Get use the server that
 * Make stored, so the order matters. The fixture redirects the path settings into a temporary tree
 * and swaps the global program runner for a recorder until the fixture goes. ListedObjects and
 * ListedColumns turn two JSON forms of the object list into identical row texts, so that a test
 * can compare them directly.
 */
#include "WebTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "object/xml/XMLNode.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace kavex::test {

ServerPort::ServerPort(uint16_t number)
    : MemoryPort("web"), setup(nullptr, number, 1, Gateway::Port::Network::IpAddress())
{
}

// The lambda captures this and stays installed globally, so the object must stay at its address
// until the destructor puts back m_previous, the runner found at the start.
OpenSslRunner::OpenSslRunner(bool runOpenSsl) : m_run(runOpenSsl)
{
    // An empty runner installs the real one (fork and exec): take it for
    // openssl, then put this recorder in its place.
    m_previous = Gateway::System::SetProgramRunner({});
    m_real = Gateway::System::SetProgramRunner(
        [this](const Gateway::System::ProgramCall& call, std::string* output) {
            {
                // The lock covers just the recording. It is released before openssl runs, so a
                // slow key generation does not block Calls().
                std::lock_guard<std::mutex> hold(m_mutex);
                m_calls.push_back(call.argv);
            }
            // A call that is not run still reports 0, so the caller goes on as if the command had
            // succeeded. A background call of openssl falls under this too.
            if (call.argv.empty() || call.argv[0] != "/usr/bin/openssl" || call.background)
                return 0;
            if (m_fail)
                return 1;
            // With m_run off, openssl is recorded and reported as successful, but it produces no
            // files or output.
            return m_run ? m_real(call, output) : 0;
        });
}

OpenSslRunner::~OpenSslRunner()
{
    Gateway::System::SetProgramRunner(m_previous);
}

std::vector<OpenSslRunner::Argv> OpenSslRunner::Calls() const
{
    // The copy is made under the lock because a call may be recorded from another thread
    // meanwhile.
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_calls;
}

bool HttpAnswer::HasHeader(const std::string& fragment) const
{
    // A plain, case-sensitive search over the whole header text, status lines included; the
    // fragment may start or end in the middle of a line.
    return headers.find(fragment) != std::string::npos;
}

HttpAnswer Curl(const std::vector<std::string>& arguments)
{
    static TempDir files;
    // The directory is shared by the calls of one process; the counter gives each call its own
    // pair of file names, curl-1, curl-2 and so on.
    static int counter = 0;
    const std::string base = files / ("curl-" + std::to_string(++counter));
    // Body and headers go to files so that standard output carries nothing but the status code.
    // The 20 second limit keeps a server that does not answer from hanging the test.
    std::string command = "curl -s -m 20 -o '" + base + ".body' -D '" + base + ".head' -w '%{http_code}'";
    for (const std::string& argument : arguments)
        command += " " + Gateway::System::ShellQuote(argument);
    HttpAnswer answer;
    FILE* pipe = ::popen(command.c_str(), "r");
    // The answer then keeps its defaults, exit code -1 and status 0, which no completed request
    // yields.
    if (pipe == nullptr)
        return answer;
    char code[16] = {};
    const std::size_t n = std::fread(code, 1, sizeof code - 1, pipe);
    code[n] = '\0';
    // The wait status is that of the shell, which passes on curl's exit code. An end by a signal
    // has no exit code and becomes -1.
    const int status = ::pclose(pipe);
    answer.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Without an HTTP answer curl prints 000, which becomes status 0.
    answer.status = std::atoi(code);
    // After a digest exchange this holds the headers of the 401 challenge as well as those of the
    // final answer, so HasHeader can match either.
    answer.headers = TempDir::Read(base + ".head");
    answer.body = TempDir::Read(base + ".body");
    std::remove((base + ".head").c_str());
    std::remove((base + ".body").c_str());
    return answer;
}

WebFixture::WebFixture() : WebFixture(FakeCore::Sizes()) {}

// The members are initialised in the order of their declaration: port has to stand before
// serverPort in the class, which reads it, and core before channel, which takes its address.
WebFixture::WebFixture(const FakeCore::Sizes& sizes)
    : core(sizes), port(FreePort()), serverPort(std::make_shared<ServerPort>(port))
{
    settings.SetPath("path.root", tmp.Path());
    settings.SetPath("www.path", tmp / "www");
    settings.SetPath("log.kavex.path", tmp / "log");
    settings.SetPath("log.var.path", tmp / "varlog");
    settings.SetPath("svg.screens.path", tmp / "svg");
    settings.SetValue("tcp.listen.address", std::string("127.0.0.1"));
    tmp.Write("www/index.html", "<html><body>index</body></html>");
    // The empty files are there for the sake of their directories, the places for keys and
    // certificates below the root path.
    tmp.Write("etc/ssl/private/.keep", "");
    tmp.Write("etc/ssl/certs/.keep", "");
    channel.AddPort(serverPort);
    auto slaveBlock = std::make_unique<CSetupSlaveObjects>(&core.objects);
    // The set-up takes ownership of the block; slaves stays a plain pointer into it and is valid
    // as long as protocolSetup.
    slaves = protocolSetup.addSetup(std::move(slaveBlock));
    runner = std::make_unique<OpenSslRunner>();
}

namespace {

namespace pt = boost::property_tree;

// read_json throws on malformed text and on anything but white space after the document; the
// callers catch that and turn it into a test failure.
pt::ptree ParsedJson(const std::string& text)
{
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_json(in, tree);
    return tree;
}

// The members of a JSON array as texts.
std::vector<std::string> Column(const pt::ptree& object, const char* key)
{
    std::vector<std::string> out;
    // A missing key gives an empty list, the same as an empty array. Numbers come out as their
    // text, so [1, 2] gives "1" and "2".
    if (const auto found = object.get_child_optional(key))
        for (const auto& member : *found)
            out.push_back(member.second.get_value<std::string>());
    return out;
}

// The order is significant: the head line of the columns form gives its counts in this order, and
// ListedObjects lists its rows in it.
const char* const kListedKinds[] = {"DI", "AI", "CN", "DO", "AO"};

} // namespace

std::vector<std::string> ListedObjects(const std::string& objectsJson)
{
    std::vector<std::string> out;
    try {
        const pt::ptree tree = ParsedJson(objectsJson);
        // All five kinds must be present, even if empty: get_child throws for a missing one. Rows
        // gathered before a throw are still returned. The index starts again at 0 for each kind.
        for (const char* kind : kListedKinds) {
            std::size_t index = 0;
            for (const auto& member : tree.get_child(kind)) {
                const pt::ptree& o = member.second;
                out.push_back(std::string(kind) + " " + std::to_string(index++) + "|" + o.get<std::string>("n") +
                              "|" + o.get<std::string>("a") + "|" + o.get<std::string>("l") + "|" +
                              o.get<std::string>("d") + "|" + o.get<std::string>("u", "") + "|" +
                              (o.get<std::string>("s", "") == "true" ? "s" : ""));
            }
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the objects' list: " << e.what();
    }
    return out;
}

std::vector<std::string> ListedColumns(const std::string& columnsJson, uint32_t slice)
{
    std::vector<std::string> out;
    try {
        // One JSON document as a whole, one member a line.
        ParsedJson(columnsJson);
        std::istringstream lines(columnsJson);
        std::string line;
        std::vector<std::string> devices;
        // For each kind the index at which its next slice must start; a kind not seen yet starts
        // at 0.
        std::map<std::string, std::size_t> next;
        uint32_t counts[5] = {};
        bool head = true;
        while (std::getline(lines, line)) {
            // Removing the array's bracket and the separating comma leaves one complete JSON
            // object on each line, which can be parsed by itself.
            if (!line.empty() && line.front() == '[')
                line.erase(0, 1);
            if (!line.empty() && line.back() == ',')
                line.pop_back();
            if (line.empty() || line == "]")
                continue;
            const pt::ptree member = ParsedJson(line);
            if (head) {
                devices = Column(member, "devices");
                const std::vector<std::string> count = Column(member, "counts");
                EXPECT_EQ(count.size(), 5u) << line;
                // The bound of 5 protects the array, since the expectation above reports a wrong
                // size without stopping.
                for (std::size_t k = 0; k < count.size() && k < 5; ++k)
                    counts[k] = static_cast<uint32_t>(std::stoul(count[k]));
                head = false;
                continue;
            }
            const std::string kind = member.get<std::string>("k");
            const std::vector<std::string> names = Column(member, "n"), addresses = Column(member, "a"),
                                           lowers = Column(member, "l"), devicesOf = Column(member, "d"),
                                           units = Column(member, "u"), selects = Column(member, "s");
            // Slices follow each other without a gap, none larger than its bound.
            const std::size_t from = member.get<std::size_t>("from");
            // A first slice of 100 names starts at 0 and moves next to 100, so a second slice of
            // that kind must say 100.
            EXPECT_EQ(from, next[kind]) << kind;
            EXPECT_GT(names.size(), 0u) << kind;
            EXPECT_LE(names.size(), slice);
            EXPECT_EQ(addresses.size(), names.size());
            EXPECT_EQ(lowers.size(), names.size());
            EXPECT_EQ(devicesOf.size(), names.size());
            EXPECT_TRUE(units.empty() || units.size() == names.size());
            next[kind] = from + names.size();
            // The loop ends with the shortest of these columns, so that unequal lengths are
            // reported above and not read past their end.
            for (std::size_t n = 0; n < names.size() && n < addresses.size() && n < lowers.size() && n < devicesOf.size();
                 ++n) {
                // Devices are numbered from 1 into the head line's list: 2 means devices[1], and 0
                // means no device, giving an empty field.
                const std::size_t device = std::stoul(devicesOf[n]);
                EXPECT_LE(device, devices.size());
                // The select column holds object indexes, not positions in the slice: entry 3 of a
                // slice from 100 is looked up as 103.
                const bool select =
                    std::find(selects.begin(), selects.end(), std::to_string(from + n)) != selects.end();
                out.push_back(kind + " " + std::to_string(from + n) + "|" + names[n] + "|" + addresses[n] + "|" +
                              lowers[n] + "|" + (device > 0 && device <= devices.size() ? devices[device - 1] : "") +
                              "|" + (units.empty() ? "" : units[n]) + "|" + (select ? "s" : ""));
            }
        }
        EXPECT_FALSE(head) << "no head line";
        // The slices of a kind must end exactly at its announced count. A kind without slices
        // reads as 0 here and so must have been announced as 0.
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_EQ(next[kListedKinds[k]], counts[k]) << kListedKinds[k];
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the objects' columns: " << e.what();
    }
    return out;
}

WebFixture::~WebFixture()
{
    // Done before any member is destroyed, so that the server still finds its channel, its set-up
    // and the recording runner while it shuts down.
    server.reset();
}

// The server is registered with the core only once it is built. A second call builds the new
// server before the old one is destroyed.
Gateway::Web::WebServer& WebFixture::Make(const std::string& protocolChildren)
{
    const std::string text = "<Device><Protocol>" + protocolChildren + "</Protocol></Device>";
    SetupNode device(XMLNode::parseString(text.c_str(), "Device"));
    server = std::make_unique<Gateway::Web::WebServer>(&channel, &protocolSetup, device);
    core.Register(*server);
    return *server;
}

// Needs Make first. A failed assertion leaves this method but not the calling test, which goes on
// unless it checks for a fatal failure.
void WebFixture::Start()
{
    ASSERT_EQ(server->Process(), CProtocol::PROCESS_NOTHING_COMPLETED);
    ASSERT_TRUE(server->IsRunning());
}

// The path must bring its leading slash. Both schemes use the same port.
std::string WebFixture::Url(const std::string& path, bool https) const
{
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

// The extra arguments follow the credentials and the certificate, and the URL comes last. Without
// a user no credentials are sent, which is how a test asks anonymously.
HttpAnswer WebFixture::Get(const std::string& path, bool https, const std::vector<std::string>& extra)
{
    std::vector<std::string> arguments;
    if (!user.empty())
        arguments = {"--digest", "-u", user + ":" + password};
    // curl is told to accept the server's own certificate, so its verification stays on and is
    // part of the test. This needs the server from Make.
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
