// The web server's construction, its daemon start with the TLS key and
// certificate, and its polling step.
#include "web/WebServer.h"
#include "web/WebAlarms.h"
#include "web/WebConnectionGuard.h"
#include "web/WebValueVersions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#include <log4cxx/logger.h>

#include "core/CGateway.h"
#include "core/CoreSupport.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/setup/Option.h"
#include "port/Port.h"
#include "port/network/SecretFile.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpServerSetup.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "system/SysCall.h"
#include "system/SystemPaths.h"
#include "web/MicrohttpdLibrary.h"

namespace Gateway::Web {

const char* const WebServer::kRealm = "KAVEX-X(QV7, QVM, MDX-A, MDX-XA)";
const char* const WebServer::kDeniedPage =
    "<html><head><title>Olvend KAVEX-GW - AUTHENTICATION NAK</title></head><body>Access denied</body></html>";
const char* const WebServer::kLoadErrorPage =
    "<html><head><title>Olvend KAVEX-GW - Page Load Error</title></head><body><b>Failed to load page from "
    "Kavex-GW!</b></body></html>";
const char* const WebServer::kRoleRefusedPage =
    "<html><head><title>Olvend KAVEX-GW - refused</title></head><body>Your web user may not do this.</body></html>";

const char* const WebServer::kPostPage =
    "<html><head><title>Olvend KAVEX-GW - POST</title></head><body></body></html>";

namespace {

constexpr std::size_t kUserLength = 32;
const char* const kCertificateSubject = "/C=ZQ/ST=Velmora/L=Calvori/CN=Kavex-QVM";

bool Readable(const std::string& path)
{
    return std::ifstream(path, std::ios::binary).is_open();
}

std::string OptionOr(const char* key, const char* fallback)
{
    try {
        return Gateway::Core::OptionText(key);
    } catch (const std::exception&) {
        return fallback;
    }
}

// A directory as its canonical absolute name, so a
// served file's canonical name can be compared with the joined name even when
// the option is relative or passes a symbolic link. A directory that does not
// exist (yet) keeps its name made absolute.
std::string CanonicalDirectory(std::string path)
{
    if (path.empty())
        return path;
    if (char* canonical = ::realpath(path.c_str(), nullptr)) {
        path = canonical;
        std::free(canonical);
        return path;
    }
    if (path.front() != '/') {
        if (char* cwd = ::getcwd(nullptr, 0)) {
            path = std::string(cwd) + "/" + path;
            std::free(cwd);
        }
    }
    return path;
}

std::string DirectoryOption(const char* key, const char* fallback)
{
    return CanonicalDirectory(OptionOr(key, fallback));
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Names of setup elements (and of "p" options) that hold secrets: the web
// password, the GPRS chat script, keys.
bool IsSecretName(const char* name)
{
    if (name == nullptr)
        return false;
    const std::string lower = Lower(name);
    auto endsWith = [&lower](const char* tail) {
        const std::size_t n = std::strlen(tail);
        return lower.size() >= n && lower.compare(lower.size() - n, n, tail) == 0;
    };
    return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("chat") != std::string::npos || endsWith("key");
}

void RemoveSecrets(XMLNode node)
{
    if (IsSecretName(node.getTagName())) {
        while (node.textCount() > 0)
            node.removeText(0);
        while (node.clearCount() > 0)
            node.removeClear(0);
        while (node.nChildNode() > 0) {
            XMLNode child = node.getChildNode(0);
            child.deleteNodeContent();
        }
        return;
    }
    const char* optionName = node.getAttribute("n");
    if (optionName != nullptr && IsSecretName(optionName))
        node.removeAttribute("v");
    for (int i = 0; i < node.nChildNode(); ++i)
        RemoveSecrets(node.getChildNode(i));
}

bool IsLoopback(const struct sockaddr* address)
{
    if (address == nullptr)
        return false;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // An IPv4 client of a "::" listener comes as a mapped address.
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
    }
    return false;
}

// The client's IPv4 address (also of a mapped IPv6 one); 0.0.0.0 for an
// IPv6 client, which only the mask 0.0.0.0 admits.
Gateway::Port::Network::IpAddress ClientIpv4(const struct sockaddr* address)
{
    const uint8_t* octets = nullptr;
    if (address != nullptr && address->sa_family == AF_INET)
        octets = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    else if (address != nullptr && address->sa_family == AF_INET6 &&
             IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr))
        octets = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr[12];
    return octets ? Gateway::Port::Network::IpAddress(octets[0], octets[1], octets[2], octets[3])
                  : Gateway::Port::Network::IpAddress();
}

MHD_Result AcceptPolicy(void* closure, const struct sockaddr* address, socklen_t)
{
    return static_cast<WebServer*>(closure)->AcceptClient(address) ? MHD_YES : MHD_NO;
}

void NotifyConnection(void* closure, MHD_Connection* connection, void**, enum MHD_ConnectionNotificationCode code)
{
    auto* server = static_cast<WebServer*>(closure);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        server->ConnectionOpened(connection);
    else
        server->ConnectionClosed(connection);
}

// The client's address as the connection limits count it: an IPv4 address
// (also one mapped into IPv6) or an IPv6 address, as text.
std::string AddressKey(const struct sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr)
        return {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

} // namespace

// Defined with the request handling.
void* CreateConnectionRecord(void* closure, const char* uri, MHD_Connection* connection);
void ReleaseConnectionRecord(void* closure, MHD_Connection* connection, void** record,
                             enum MHD_RequestTerminationCode code);
MHD_Result AnswerToConnection(void* closure, MHD_Connection* connection, const char* url, const char* method,
                              const char* version, const char* uploadData, size_t* uploadSize, void** record);

WebServer::WebServer(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode),
      m_enableLogging(new Gateway::Setup::Bool(this, "EnableLogging", true, true)),
      m_enableSyslog(new Gateway::Setup::Bool(this, "EnableSyslog", true, true)),
      m_enableEvents(new Gateway::Setup::Bool(this, "EnableEvents", true, true)),
      m_enableGenInfo(new Gateway::Setup::Bool(this, "EnableGenInfo", true, true)),
      m_enableConfig(new Gateway::Setup::Bool(this, "EnableConfig", true, true)),
      m_customContent(new Gateway::Setup::Bool(this, "CustomContent", false, true)),
      m_forbidOutputs(new Gateway::Setup::Bool(this, "ForbidOutputs", false, true)),
      m_webConfiguration(new Gateway::Setup::Bool(this, "WebConfiguration", false, true))
{
    if (channel)
        setLogger(channel->getLogger());
    LOG4CXX_INFO(getSetupLogger(), "WebServer::Webservr()=> Start");
    readCredentials();
    readSsl();
}

WebServer::~WebServer()
{
    if (m_daemon != nullptr) {
        endPauses();
        endConnectionGuard();
        Microhttpd().MHD_stop_daemon(m_daemon);
    }
    m_daemon = nullptr;
    LOG4CXX_INFO(GetLogger(), "Daemon stopped");
}

namespace {

// An element's value: its first clear section (CDATA), else its text; ""
// when the element is missing or empty.
std::string ElementValue(const SetupNode& node, const char* name)
{
    const SetupNode child = node.FindChild(name);
    if (child.clearCount() > 0 && child.getClear(0).value != nullptr)
        return child.getClear(0).value;
    const char* text = child.GetText();
    return text != nullptr ? text : "";
}

} // namespace

void WebServer::readCredentials()
{
    // Each user with the password's HA1 (MD5 of user:realm:password), so the
    // clear password needs to stand nowhere but in a file the service alone
    // reads: the HA1, else the first line of the password file, else a clear
    // password of a setup written elsewhere. Each value is taken as a clear
    // section or as text. "User" is the operator (commands, traffic);
    // "ViewerUser" may only look.
    m_users.clear();
    m_credentialFault.clear();
    const bool anyOperator = readUser("User", "PasswordHa1", "PasswordFile", "Password", WebRole::Operator);
    const bool anyViewer = readUser("ViewerUser", "ViewerPasswordHa1", "ViewerPasswordFile", "", WebRole::Viewer);
    if (!anyOperator && !anyViewer)
        LOG4CXX_DEBUG(getSetupLogger(), "No User: no web login");
}

bool WebServer::readUser(const char* userKey, const char* ha1Key, const char* fileKey, const char* passwordKey,
                         WebRole role)
{
    const SetupNode node = getProtocolNode();
    const std::string user = ElementValue(node, userKey).substr(0, kUserLength);
    if (user.empty())
        return false;
    // A user is set: the login is required whatever follows. A password
    // that cannot be had keeps the daemon from starting (see startDaemon),
    // never opens it without a login.
    m_authRequired = true;
    std::string ha1 = ElementValue(node, ha1Key);
    const std::string file = ElementValue(node, fileKey);
    const std::string password = *passwordKey != '\0' ? ElementValue(node, passwordKey) : std::string();
    try {
        for (const WebUser& other : m_users)
            if (other.name == user)
                throw std::runtime_error("the same name as the " + std::string(RoleName(other.role)));
        if (!ha1.empty()) {
            if (!IsHa1Text(ha1))
                throw std::runtime_error(std::string(ha1Key) + " is not 32 hexadecimal digits");
        } else if (!file.empty()) {
            ha1 = DigestHa1(user, kRealm, Gateway::Port::Network::ReadSecretLine(file, "web password file"));
        } else if (!password.empty()) {
            ha1 = DigestHa1(user, kRealm, password.substr(0, kUserLength));
        } else {
            throw std::runtime_error(std::string("no ") + ha1Key + ", " + fileKey +
                                     (*passwordKey != '\0' ? std::string(" or ") + passwordKey : std::string()));
        }
    } catch (const std::exception& e) {
        // Logged by the start attempt that it keeps from starting.
        if (m_credentialFault.empty())
            m_credentialFault = std::string("Web user ") + user + " without a usable password: " + e.what();
        return true;
    }
    std::transform(ha1.begin(), ha1.end(), ha1.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    m_users.push_back(WebUser{user, ha1, role});
    return true;
}

WebAlarms& WebServer::alarms()
{
    std::call_once(m_alarmsOnce, [this] {
        // The plant's list: "di 31 on; ai 121 above 90; ...", each naming
        // its object by the address the page shows.
        std::string fault;
        std::vector<AlarmRule> rules = ParseAlarmRules(ElementValue(getProtocolNode(), "Alarms"), fault);
        if (!fault.empty())
            LOG4CXX_WARN(GetLogger(), "Alarm " << fault << ": left out");
        std::vector<AlarmRule> found;
        for (AlarmRule& rule : rules) {
            const std::vector<std::string>& addresses = objectTables().address[rule.kind];
            const auto at = std::find(addresses.begin(), addresses.end(), rule.address);
            if (at == addresses.end()) {
                LOG4CXX_WARN(GetLogger(), "Alarm \"" << rule.text << "\": no such object, left out");
                continue;
            }
            rule.index = static_cast<uint32_t>(at - addresses.begin());
            found.push_back(rule);
        }
        // The list outlives a restart in the gateway's data folder, one
        // file per web server; without that folder (no setting) it is kept
        // in memory only.
        std::unique_ptr<AlarmStore> store;
        const std::string folder = OptionOr("var.kavex.path", "");
        if (!folder.empty() && !found.empty()) {
            std::vector<std::string> texts;
            for (const AlarmRule& rule : found)
                texts.push_back(rule.text);
            const std::string path = folder + "/web-alarms-" + getId() + ".txt";
            auto file = std::make_unique<FileAlarmStore>(path, std::move(texts));
            // Read here to tell what could not be read; the list reads it again.
            file->Load();
            if (file->Unreadable() > 0)
                LOG4CXX_ERROR(GetLogger(), "Alarm list " << path << ": " << file->Unreadable()
                                                         << " line(s) that cannot be read left out");
            store = std::move(file);
        } else {
            store = std::make_unique<MemoryAlarmStore>();
        }
        m_alarms = std::make_unique<WebAlarms>(std::move(found), std::move(store));
    });
    return *m_alarms;
}

void WebServer::readSsl()
{
    m_genKeyAndCert = false;
    try {
        const SetupNode ssl = getProtocolNode().GetChild("EnableSSL");
        m_sslEnabled = ssl.GetText<bool>();
        LOG4CXX_INFO(getSetupLogger(),
                     "WebServer::Webservr()=> EnableSSL=" << (m_sslEnabled ? "enabled" : "disabled"));
        if (m_sslEnabled) {
            try {
                m_genKeyAndCert = std::string(ssl.GetAttribute("GenKeyAndCert")) == "true";
            } catch (const std::exception& e) {
                LOG4CXX_INFO(getSetupLogger(), e.what() << ", GenKeyAndCert");
            }
            LOG4CXX_INFO(getSetupLogger(),
                         "WebServer::Webservr()=> GenKeyAndCert=" << (m_genKeyAndCert ? "enabled" : "disabled"));
        }
    } catch (const std::exception& e) {
        m_sslEnabled = false;
        LOG4CXX_INFO(getSetupLogger(), e.what() << ", EnableSSL");
    }
}

unsigned int WebServer::ConnectionLimit(unsigned long openFiles)
{
    const unsigned long reserve = std::max(128UL, openFiles / 4);
    const unsigned long left = openFiles > reserve ? openFiles - reserve : 0;
    // A process with almost no descriptors still serves a few clients.
    return static_cast<unsigned int>(std::clamp(left, 8UL, static_cast<unsigned long>(kMaxConnections)));
}

unsigned int WebServer::PollingThreads()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    return std::clamp(static_cast<unsigned int>(CPU_COUNT(&cores)), 1u, kMaxPollingThreads);
}

bool WebServer::AcceptClient(const ::sockaddr* address)
{
    if (!AdmitsClient(address))
        return false;
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    if (!m_connections)
        return true;
    std::vector<const void*> closing;
    const bool admitted = m_connections->Admit(AddressKey(address), closing);
    shutDown(closing);
    return admitted;
}

void WebServer::ConnectionOpened(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* address =
        Microhttpd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string key = AddressKey(address != nullptr ? address->client_addr : nullptr);
    const MHD_ConnectionInfo* fd = Microhttpd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    if (!m_connections)
        return;
    m_connections->Opened(connection, key, fd != nullptr ? fd->connect_fd : -1, std::chrono::steady_clock::now());
    if (m_guardIdle)
        m_guardWake.notify_one();
}

void WebServer::RequestReceived(MHD_Connection* connection, WebConnection* record)
{
    if (record->received)
        return;
    record->received = true;
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    if (m_connections)
        m_connections->Received(connection);
}

void WebServer::RequestAnswered(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    if (!m_connections)
        return;
    m_connections->Answered(connection, std::chrono::steady_clock::now());
    if (m_guardIdle)
        m_guardWake.notify_one();
}

void WebServer::ConnectionClosed(MHD_Connection* connection)
{
    // Under the lock: a connection being shut down is not closed (its
    // descriptor not freed for another) before the shutdown is done.
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    if (m_connections)
        m_connections->Closed(connection);
}

void WebServer::shutDown(const std::vector<const void*>& connections)
{
    for (const void* connection : connections) {
        const int fd = m_connections->Descriptor(connection);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

void WebServer::closeOverdueConnections()
{
    std::unique_lock<std::mutex> hold(m_connectionsLock);
    while (!m_guardStop) {
        const std::vector<const void*> overdue = m_connections->Overdue(std::chrono::steady_clock::now());
        shutDown(overdue);
        // An idle keep-alive connection a browser left ends here as well as
        // a slow client's: nothing for the operator.
        if (!overdue.empty())
            LOG4CXX_DEBUG(GetLogger(), overdue.size() << " web connection(s) closed: no whole request within "
                                                      << m_requestBoundMs << " ms");
        const auto due = m_connections->NextDue();
        m_guardIdle = due == WebConnectionGuard::Time::max();
        if (m_guardIdle) {
            m_guardWake.wait(hold);
        } else {
            m_guardWake.wait_until(hold, due);
        }
        m_guardIdle = false;
    }
}

void WebServer::endConnectionGuard()
{
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        m_guardStop = true;
    }
    m_guardWake.notify_one();
    if (m_guardThread.joinable())
        m_guardThread.join();
}

unsigned long WebServer::ConnectionsYielded()
{
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    return m_connections ? m_connections->Yielded() : 0;
}

unsigned long WebServer::ConnectionsTimedOut()
{
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    return m_connections ? m_connections->TimedOut() : 0;
}

bool WebServer::AdmitsClient(const ::sockaddr* address) const
{
    // The port's client mask holds for the web server as for every TCP
    // server port; without a user only this machine is served besides.
    return (m_authRequired || IsLoopback(address)) &&
           Gateway::Port::Network::SocketManagerImpl::IsClientAllowed(m_clientMask, ClientIpv4(address));
}

CProtocol::ProcessReturnValue WebServer::Process()
{
    // The history first, before the first browser can ask for a trend (a
    // trend asked for before it would start at the value now, and the ring
    // never goes back in time).
    if (!m_historyRead)
        readJournalHistory();
    if (m_daemon == nullptr) {
        const boost::posix_time::ptime now = getMonotonicTime();
        if (!m_nextStartAttempt.is_not_a_date_time() && now < m_nextStartAttempt)
            return PROCESS_NOTHING_COMPLETED;
        try {
            startDaemon();
            return PROCESS_NOTHING_COMPLETED;
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
            m_nextStartAttempt = now + boost::posix_time::seconds(kStartRetrySeconds);
            return PROCESS_TIMEOUT;
        }
    }
    judgeAlarmsAfterLosses();
    pollEvents();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        bool expired = false;
        // Without a session there is nothing to expire: the time is not read.
        if (m_sessions.MayHaveSessions()) {
            m_sessions.Expire(getMonotonicTime(), kSessionIdleSeconds, [this, &expired](std::string_view id) {
                expired = true;
                LOG4CXX_DEBUG(GetLogger(), "Session " << id << " timed out");
            });
        }
        if (expired)
            endSessionReuseBurst();
    }
    runOutputCommands();
    tellLoginFailures(nullptr);
    tellCommandRefusals();
    return PROCESS_EXCHANGE_COMPLETE;
}

std::chrono::milliseconds WebServer::NextDeadline()
{
    if (m_daemon == nullptr) {
        if (m_nextStartAttempt.is_not_a_date_time())
            return StepSchedule::kNow;
        const boost::posix_time::time_duration left = m_nextStartAttempt - getMonotonicTime();
        return left.is_negative() ? StepSchedule::kNow : std::chrono::milliseconds(left.total_milliseconds() + 1);
    }
    std::chrono::milliseconds logins = StepSchedule::kNever;
    // A session only needs the step that expires it: an open page's
    // requests are served by the daemon's threads and ask for no step.
    boost::posix_time::ptime expiry;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_commands.empty())
            return StepSchedule::kNow;
        // The count of failed logins is told when their minute is over.
        if (const auto due = m_loginFailures.NextDue()) {
            const int64_t left = *due - nowSeconds();
            logins = left <= 0 ? StepSchedule::kNow : std::chrono::milliseconds(left * 1000);
        }
        // A burst of refused commands is told once it is over.
        if (const auto due = m_commandRefusals.NextDue()) {
            const int64_t left = *due - commandClockMs();
            logins = std::min(logins, left <= 0 ? StepSchedule::kNow : std::chrono::milliseconds(left));
        }
        expiry = m_sessions.NextExpiry(kSessionIdleSeconds);
    }
    CDatabaseEngine& database = getDatabase();
    const uint32_t buffer = getEventBufferId();
    if (database.hasDigitalInputEvents(buffer) || database.hasAnalogInputEvents(buffer) ||
        database.hasCounterInputEvents(buffer) || database.hasDigitalOutputResponses(buffer) ||
        database.hasAnalogOutputResponses(buffer))
        return StepSchedule::kNow;
    if (expiry.is_not_a_date_time())
        return logins;
    // Sessions touched since expire later: the step at this time frees
    // what has expired and takes the oldest access left.
    const boost::posix_time::time_duration left = expiry - getMonotonicTime();
    if (left.is_negative() || left.total_microseconds() == 0)
        return StepSchedule::kNow;
    // Rounded up, so the step comes when the expiry is due, not just before.
    return std::min(logins, std::chrono::milliseconds((left.total_microseconds() + 999) / 1000));
}

void WebServer::startDaemon()
{
    Gateway::Port::Port* port = getChannel() ? getChannel()->GetPort() : nullptr;
    if (port == nullptr)
        throw std::runtime_error("port doesn't exist.");
    const auto* server = dynamic_cast<const Gateway::Port::Network::TcpIpServerSetup*>(port->GetPortSetup());
    if (server == nullptr)
        throw std::bad_cast();
    m_portNumber = server->GetPortNumber();
    m_clientMask = server->GetClientIpMask();
    const std::string p = std::to_string(m_portNumber);
    // A password that could not be had is read again at each start attempt
    // (the file mended meanwhile, say); the daemon is not started without it.
    if (!m_credentialFault.empty())
        readCredentials();
    if (!m_credentialFault.empty())
        throw std::runtime_error(m_credentialFault + ", web server not started");

    if (!m_setupTextBuilt)
        buildSetupText();

    // The key and certificate folders the options name, else the system's.
    m_keyFile = OptionOr("ssl.server.keys.path", Gateway::System::ResolveRootPath("/etc/ssl/private").c_str()) +
                "/" + p + "_web_server_key.pem";
    m_certFile = OptionOr("ssl.server.cert.path", Gateway::System::ResolveRootPath("/etc/ssl/certs").c_str()) +
                 "/" + p + "_web_server_cert.pem";
    if (m_sslEnabled && m_genKeyAndCert)
        makeKeyAndCertificate();
    std::string key;
    std::string cert;
    if (m_sslEnabled) {
        key = readPem(m_keyFile, "Failed to open server private key", "SSL key ok");
        cert = readPem(m_certFile, "Failed to open server cert", "SSL cert ok");
    }

    m_wwwPath = DirectoryOption("www.path", "/var/www");
    m_varLogPath = OptionOr("log.var.path", "/var/log");
    m_logPath = DirectoryOption("log.kavex.path", "/var/local/kavex/log");
    m_filesPath = m_customContent->Get() ? m_wwwPath + "-" + p : m_wwwPath;
    m_svgPath = DirectoryOption("svg.screens.path", "/var/www/svg/screens");
    // The system's JavaScript libraries (the page's charting library), by
    // the canonical name of their folder, so a link to the folder serves.
    m_javascriptPath = CanonicalDirectory(Gateway::System::ResolveRootPath("/usr/share/javascript"));

    if (!m_authRequired)
        LOG4CXX_INFO(GetLogger(), "No web user and password set: read-only documents for the loopback address only");
    LOG4CXX_INFO(GetLogger(), (m_sslEnabled ? "Start daemon with SSL on port: " : "Start daemon on port: ") << p);

    // Internal threads (one per core) serve every connection from the best
    // polling call the system has (epoll on Linux): no cap at select()'s
    // 1,024 descriptors and no thread per connection. The daemon's own default
    // limit is select()'s; the one set below follows the process's
    // descriptor limit instead.
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
    if (m_sslEnabled)
        flags |= MHD_USE_TLS;
    // The address the plant gives the port (as every TCP server port takes
    // it): never every address unless the plant says so.
    const std::string listen = server->BindAddress(OptionOr("tcp.listen.address", ""));
    sockaddr_storage bindAddress{};
    if (inet_pton(AF_INET, listen.c_str(), &reinterpret_cast<sockaddr_in*>(&bindAddress)->sin_addr) == 1) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&bindAddress);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(m_portNumber);
    } else if (inet_pton(AF_INET6, listen.c_str(), &reinterpret_cast<sockaddr_in6*>(&bindAddress)->sin6_addr) == 1) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&bindAddress);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(m_portNumber);
        flags |= MHD_USE_DUAL_STACK;
    } else {
        throw std::runtime_error("Bad listen address " + listen);
    }
    const std::size_t tlsOptions = m_sslEnabled ? 2 : 0;
    std::vector<MHD_OptionItem> options;
    options.push_back({MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&CreateConnectionRecord), nullptr});
    options.push_back({MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&ReleaseConnectionRecord), this});
    if (tlsOptions) {
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert.c_str())});
    }
    options.push_back({MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr});
    // The daemon's own timeout only ends a connection that stopped moving
    // in the middle of a request (a byte now and then keeps it going); the
    // connection guard bounds the wait for a whole request, and keeps the
    // limit per address itself, so a waiting connection yields its place.
    options.push_back({MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr});
    options.push_back({MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&NotifyConnection), this});
    rlimit openFiles{};
    const unsigned long descriptors =
        ::getrlimit(RLIMIT_NOFILE, &openFiles) == 0 && openFiles.rlim_cur != RLIM_INFINITY
            ? static_cast<unsigned long>(openFiles.rlim_cur)
            : 1024UL;
    const unsigned int connectionLimit = ConnectionLimit(descriptors);
    options.push_back({MHD_OPTION_CONNECTION_LIMIT, connectionLimit, nullptr});
    // The guard's limit for all clients lies an eighth below the daemon's,
    // so a new client makes room before the daemon would refuse it (the
    // connections closed for it are counted out at once, the daemon sees
    // them go a moment later).
    {
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        m_connections = std::make_unique<WebConnectionGuard>(WebConnectionGuard::Limits{
            kConnectionsPerAddress, std::max(1u, connectionLimit - connectionLimit / 8),
            std::chrono::milliseconds(m_requestBoundMs)});
        m_guardStop = false;
    }
    const unsigned int threads = PollingThreads();
    if (threads > 1)
        options.push_back({MHD_OPTION_THREAD_POOL_SIZE, threads, nullptr});
    options.push_back({MHD_OPTION_SOCK_ADDR, 0, &bindAddress});
    options.push_back({MHD_OPTION_END, 0, nullptr});

    m_daemon = Microhttpd().MHD_start_daemon(flags, m_portNumber, &AcceptPolicy, this, &AnswerToConnection, this,
                                MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    std::fill(key.begin(), key.end(), '\0');
    if (m_daemon == nullptr)
        throw std::runtime_error("Failed to start daemon!");
    m_guardThread = std::thread([this] { closeOverdueConnections(); });
    ProtocolIdString("WebServer");
    setAsInitialized();
    LOG4CXX_INFO(GetLogger(), "Daemon started on port: " << p << " (" << listen << ")");
    LOG4CXX_DEBUG(GetLogger(), "At most " << connectionLimit << " connections, " << kConnectionsPerAddress
                                          << " per client address");
    LOG4CXX_INFO(GetLogger(), "Files path = " << m_filesPath);
}

void WebServer::makeKeyAndCertificate()
{
    // A key without its certificate or a certificate without its key is
    // replaced by a new pair; a present pair is kept.
    if (!Readable(m_certFile))
        ::unlink(m_keyFile.c_str());
    if (Readable(m_keyFile))
        return;
    ::unlink(m_certFile.c_str());
    const std::string openSsl = OptionOr("ssl.bin", "/usr/bin/openssl");
    LOG4CXX_INFO(GetLogger(), "New SSL key");
    int status = libcpp::RunProgram(
        {{openSsl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", m_keyFile}});
    if (status != 0) {
        ::unlink(m_keyFile.c_str());
        throw std::runtime_error("Failed to create server private key (status " + std::to_string(status) + ")");
    }
    ::chmod(m_keyFile.c_str(), S_IRUSR | S_IWUSR);
    LOG4CXX_INFO(GetLogger(), "New SSL cert");
    status = libcpp::RunProgram({{openSsl, "req", "-new", "-x509", "-days", "365", "-subj", kCertificateSubject,
                                  "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-key", m_keyFile, "-out",
                                  m_certFile}});
    if (status != 0) {
        ::unlink(m_certFile.c_str());
        throw std::runtime_error("Failed to create server cert (status " + std::to_string(status) + ")");
    }
}

std::string WebServer::readPem(const std::string& path, const char* openError, const char* okText)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error(openError);
    std::ostringstream text;
    text << file.rdbuf();
    LOG4CXX_INFO(GetLogger(), okText);
    return text.str();
}

void WebServer::buildSetupText()
{
    XMLNode root;
    if (auto* gateway = dynamic_cast<CGateway*>(getGateway()))
        root = gateway->GetXmlSetupNode();
    if (root.isEmpty()) {
        // Without the core's tree: the document this protocol's setup came from.
        root = getProtocolNode();
        while (!root.isEmpty() && !root.getParentNode().isEmpty())
            root = root.getParentNode();
    }
    m_setupTextBuilt = true;
    if (root.isEmpty())
        return;
    XMLNode copy = root.deepCopy();
    RemoveSecrets(copy);
    char* text = copy.createXMLString(0);
    if (text != nullptr)
        m_setupText = text;
    freeXMLString(text);
}

uint64_t WebServer::LastEventId()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_events.LastId();
}

std::size_t WebServer::EventCount()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_events.Size();
}

std::size_t WebServer::SessionsInUse()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sessions.InUseCount();
}

std::string WebServer::upperAddress(uint32_t index, uint32_t kind) const
{
    const CSetupProtocol* setup = getSetup();
    if (setup == nullptr)
        throw std::runtime_error("ObjectComment not found");
    // Digital outputs are filed under either of their two record codes.
    if (kind == 100) {
        try {
            return setup->getObjectComments().find(index, 100).getUpperAddress();
        } catch (const std::runtime_error&) {
            return setup->getObjectComments().find(index, 102).getUpperAddress();
        }
    }
    return setup->getObjectComments().find(index, kind).getUpperAddress();
}

const WebServer::ObjectTables& WebServer::objectTables()
{
    std::call_once(m_tablesOnce, [this] {
        static const uint32_t kCommentCodes[KindCount] = {0, 1, 2, 100, 101};
        CDatabaseEngine& database = getDatabase();
        const uint32_t counts[KindCount] = {database.getDigitalInputCount(), database.getAnalogInputCount(),
                                            database.getCounterInputCount(), database.getDigitalOutputCount(),
                                            database.getAnalogOutputCount()};
        for (int kind = 0; kind < KindCount; ++kind) {
            m_tables.address[kind].resize(counts[kind]);
            for (uint32_t i = 0; i < counts[kind]; ++i) {
                try {
                    m_tables.address[kind][i] = upperAddress(i, kCommentCodes[kind]);
                } catch (const std::exception& e) {
                    LOG4CXX_DEBUG(GetLogger(), e.what());
                }
            }
        }
        m_tables.analogLinks.resize(counts[KindAI]);
        for (uint32_t i = 0; i < counts[KindAI]; ++i) {
            try {
                const auto& link = GetSlaveObjectsSetup().findAnalogInput(i);
                m_tables.analogLinks[i] = AnalogLink{true, link.scaleMin, link.scaleMax};
            } catch (const std::exception& e) {
                LOG4CXX_DEBUG(GetLogger(), e.what());
            }
        }
    });
    return m_tables;
}

const std::string& WebServer::addressOf(ObjectKind kind, uint32_t index)
{
    static const std::string none;
    const std::vector<std::string>& addresses = objectTables().address[kind];
    return index < addresses.size() ? addresses[index] : none;
}

WebServer::AnalogLink WebServer::analogLinkOf(uint32_t index)
{
    const std::vector<AnalogLink>& links = objectTables().analogLinks;
    return index < links.size() ? links[index] : AnalogLink{};
}

template <class Record>
WebEventFields WebServer::eventFields(const Record& record, uint32_t index, ObjectKind kind)
{
    static const char* const types[] = {"DI", "AI", "CN"};
    WebEventFields fields;
    fields.type = types[kind];
    if constexpr (std::is_same_v<Record, Database::SDigitalInput>) {
        fields.content = std::to_string(static_cast<unsigned>(record.value));
    } else if constexpr (std::is_same_v<Record, Database::SAnalogInput>) {
        float value = record.value;
        const AnalogLink link = analogLinkOf(index);
        if (link.linked && record.normalized && link.scaleMax != link.scaleMin)
            value = (link.scaleMax - link.scaleMin) * value + link.scaleMin;
        fields.overflow = record.overflow;
        fields.content = FloatText(value);
    } else {
        fields.overflow = record.overflow;
        fields.content = std::to_string(record.value);
    }
    fields.addressUp = addressOf(kind, index);
    fields.invalid = record.invalid;
    fields.notTopical = record.notTopical;
    fields.noTime = !record.hasTime();
    if (record.hasTime()) {
        std::ostringstream time;
        record.printTime(time);
        fields.timestamp = time.str();
    } else {
        fields.timestamp = localTimeText();
    }
    return fields;
}

template <class Record>
void WebServer::showEvent(const Record& record, uint32_t index, ObjectKind kind, bool entry, bool live,
                          const boost::posix_time::ptime& stored, uint64_t id, bool trend)
{
    const WebEventFields fields = eventFields(record, index, kind);
    if (entry) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_events.Append(fields, id);
    }
    if (!trend)
        return;
    // The page's trend and time of change, from the same event.
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const boost::posix_time::ptime utc = record.hasTime()           ? record.getTime()
                                         : !stored.is_special() ? stored
                                                                : getUtcTime();
    const int64_t ms = (utc - epoch).total_milliseconds();
    const float value = std::strtof(fields.content.c_str(), nullptr);
    // A value that is not topical or invalid is no value of the
    // trend: it keeps the stretch as a gap (null) until a good one.
    const bool bad = record.invalid || record.notTopical;
    RecordChange(kind, index, ms, bad ? std::numeric_limits<float>::quiet_NaN() : value);
    // The alarms judge what happens now, not the history read back.
    if (live) {
        WebAlarms& list = alarms();
        std::lock_guard<std::mutex> hold(m_alarmsLock);
        list.Evaluate(kind, index, value, record.invalid, ms, id);
    }
}

void WebServer::judgeAlarmsAfterLosses()
{
    WebAlarms& list = alarms();
    if (list.Rules().empty())
        return;
    CDatabaseEngine& database = getDatabase();
    const uint32_t buffer = getEventBufferId();
    uint64_t lost = 0;
    try {
        lost = database.getEventBufferLost(buffer);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
        return;
    }
    if (m_alarmsJudged && lost == m_alarmLostSeen)
        return;
    if (m_alarmsJudged)
        LOG4CXX_DEBUG(GetLogger(), "The page's road lost " << lost - m_alarmLostSeen
                                                           << " event(s): alarms judged against the present values");
    m_alarmsJudged = true;
    m_alarmLostSeen = lost;
    // What the road hands over from this sequence on is newer than the
    // values read after it; per object, what its history still holds for
    // the road is counted before its value is read. Either way an event
    // stored between the two is judged again, never passed over.
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const int64_t nowMs = (getUtcTime() - epoch).total_milliseconds();
    std::vector<WebAlarms::Present> present;
    present.reserve(list.Rules().size());
    try {
        const uint64_t before = database.journalNextSequence();
        for (const AlarmRule& rule : list.Rules()) {
            WebAlarms::Present now;
            now.olderEvents = database.unreadInputEvents(buffer, static_cast<uint32_t>(rule.kind), rule.index);
            auto take = [&](const auto& record) {
                const WebEventFields fields = eventFields(record, rule.index, static_cast<ObjectKind>(rule.kind));
                now.value = std::strtof(fields.content.c_str(), nullptr);
                now.invalid = record.invalid;
                now.timeMs = record.hasTime() ? (record.getTime() - epoch).total_milliseconds() : nowMs;
            };
            if (rule.kind == KindDI) {
                Database::SDigitalInput record;
                database.getDigitalInputValue(rule.index, record);
                take(record);
            } else if (rule.kind == KindAI) {
                Database::SAnalogInput record;
                database.getAnalogInputValue(rule.index, record);
                take(record);
            } else {
                Database::SCounterInput record;
                database.getCounterInputValue(rule.index, record);
                take(record);
            }
            present.push_back(now);
        }
        std::lock_guard<std::mutex> hold(m_alarmsLock);
        std::size_t next = 0;
        list.JudgePresent([&](const AlarmRule&) { return present[next++]; }, before, lost, nowMs);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
}

void WebServer::readJournalHistory()
{
    m_historyRead = true;
    CDatabaseEngine& database = getDatabase();
    uint64_t marks[3] = {0, 0, 0};
    if (!database.journalRoadMarks(getEventBufferId(), marks))
        return;
    // What the page took before the restart lies below its road's marks
    // (each kind's own); from the marks on, the road hands the events over
    // as they come. The trends and the times of change take them all,
    // oldest first, as if the gateway had never stopped. The events view
    // takes the newest it holds of everything below the highest mark: its
    // ids (the journal's sequences) ascend, and an event of a kind whose
    // mark lags (a kill lost its last moves) that the road hands over again
    // is then one it shows already.
    const uint64_t end = std::max({marks[0], marks[1], marks[2]});
    std::vector<CDatabaseEngine::JournalInput> inputs;
    auto each = [&](auto visit) {
        for (uint64_t from = 1; from < end;) {
            inputs.clear();
            const uint64_t next = database.readJournalInputs(from, 4096, inputs, end);
            for (const CDatabaseEngine::JournalInput& input : inputs)
                if (input.kind < 3)
                    visit(input);
            if (next <= from)
                break;
            from = next;
        }
    };
    uint64_t count = 0;
    each([&](const CDatabaseEngine::JournalInput&) { ++count; });
    uint64_t n = 0;
    each([&](const CDatabaseEngine::JournalInput& input) {
        const bool entry = count - n++ <= WebEventBuffer::kLimit + 1;
        const bool trend = input.sequence < marks[input.kind];
        if (!entry && !trend)
            return;
        try {
            if (input.kind == KindDI)
                showEvent(input.digital, input.index, KindDI, entry, false, input.stored, input.sequence, trend);
            else if (input.kind == KindAI)
                showEvent(input.analog, input.index, KindAI, entry, false, input.stored, input.sequence, trend);
            else
                showEvent(input.counter, input.index, KindCN, entry, false, input.stored, input.sequence, trend);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
    });
    if (count > 0)
        LOG4CXX_INFO(GetLogger(), "Page history: " << count << " event(s) read back from the event journal");
}

std::size_t WebServer::journalEntries(uint64_t from, uint64_t end, std::size_t n, bool newest, std::string& out,
                                      uint64_t& firstListed, uint64_t& lastListed)
{
    CDatabaseEngine& database = getDatabase();
    const uint64_t first = database.journalFirstSequence();
    from = std::max(from, first);
    if (n == 0 || from >= end)
        return 0;
    // Read in windows, each under the database's lock for a moment only;
    // at most kJournalScan records are looked at in all (events of objects
    // the plant no longer has are passed over and leave a page short).
    std::vector<CDatabaseEngine::JournalInput> inputs;
    std::vector<std::string> texts;  // newest: the windows, newest first
    std::size_t listed = 0;
    uint64_t scanned = 0;
    auto format = [&](std::string& text) {
        for (const CDatabaseEngine::JournalInput& input : inputs) {
            try {
                const WebEventFields fields = input.kind == KindDI   ? eventFields(input.digital, input.index, KindDI)
                                              : input.kind == KindAI ? eventFields(input.analog, input.index, KindAI)
                                                                     : eventFields(input.counter, input.index, KindCN);
                AppendEventEntry(text, input.sequence, fields);
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(GetLogger(), e.what());
                continue;
            }
            if (listed++ == 0 || input.sequence < firstListed)
                firstListed = input.sequence;
            lastListed = std::max(lastListed, input.sequence);
        }
    };
    if (newest) {
        for (uint64_t high = end; listed < n && high > from && scanned < kJournalScan;) {
            const uint64_t window = std::min<uint64_t>({n - listed, high - from, kJournalScan - scanned});
            const uint64_t low = high - window;
            inputs.clear();
            database.readJournalInputs(low, window, inputs, high);
            scanned += window;
            texts.emplace_back();
            format(texts.back());
            high = low;
        }
        for (auto it = texts.rbegin(); it != texts.rend(); ++it)
            out += *it;
    } else {
        for (uint64_t low = from; listed < n && low < end && scanned < kJournalScan;) {
            const uint64_t window = std::min<uint64_t>({n - listed, end - low, kJournalScan - scanned});
            inputs.clear();
            database.readJournalInputs(low, window, inputs, low + window);
            scanned += window;
            format(out);
            low += window;
        }
    }
    return listed;
}

void WebServer::pollEvents()
{
    // At most three events a step. An event whose comment or link is
    // missing still gets its entry (with an empty address, the value as
    // read), and every event read is acknowledged, so no object's later
    // events are held back.
    CDatabaseEngine& database = getDatabase();
    const uint32_t buffer = getEventBufferId();
    auto take = [&](auto& record, ObjectKind kind, auto get, auto ack, bool journal) {
        int32_t index = -1;
        try {
            index = (this->*get)(record);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
        if (index < 0)
            return false;
        const uint32_t i = static_cast<uint32_t>(index);
        try {
            // Read from the journal, the entry's id is the event's journal
            // sequence: the page pages on from it into the journal.
            const uint64_t id = journal ? database.journalReadSequence(buffer, kind, i) : 0;
            showEvent(record, i, kind, true, true, boost::posix_time::ptime(), id);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
        try {
            (this->*ack)(i);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
        return true;
    };
    Database::SDigitalInput di;
    Database::SAnalogInput ai;
    Database::SCounterInput cn;
    auto takeKind = [&](int kind, bool journal) {
        if (kind == KindDI)
            return take(di, KindDI, &WebServer::GetDigitalInputEvent, &WebServer::AckDigitalInputEvent, journal);
        if (kind == KindAI)
            return take(ai, KindAI, &WebServer::GetAnalogInputEvent, &WebServer::AckAnalogInputEvent, journal);
        return take(cn, KindCN, &WebServer::GetCounterInputEvent, &WebServer::AckCounterInputEvent, journal);
    };
    int next = -1;
    try {
        next = database.nextJournalKind(buffer);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
    if (next >= 0 || database.isJournalRoad(buffer)) {
        // The journal's order across kinds, so the entries' ids (the
        // journal's sequences) ascend.
        for (int n = 0; n < 3 && next >= 0; ++n) {
            if (!takeKind(next, true))
                break;
            try {
                next = database.nextJournalKind(buffer);
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(GetLogger(), e.what());
                break;
            }
        }
        return;
    }
    // Without the journal, one event of each kind.
    for (int kind = KindDI; kind <= KindCN; ++kind)
        takeKind(kind, false);
}

void WebServer::runOutputCommands()
{
    // Swapped with a queue kept for this, so a pass with no command
    // allocates nothing (a fresh deque allocates even when empty).
    std::deque<OutputCommand>& commands = m_runningCommands;
    commands.clear();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        commands.swap(m_commands);
    }
    // The page's select waits for its execute as long in the database as
    // in the page's own table.
    setSelectTimeoutMs(Gateway::Commands::kSelectSeconds * 1000);
    for (const OutputCommand& command : commands) {
        try {
            if (command.cancel) {
                getDatabase().cancelSelect(getEventBufferId(), command.digital, command.index);
                continue;
            }
            if (command.digital)
                AddDigitalOutputCommand(command.index, command.state, command.select, true, false, 0);
            else
                AddAnalogOutputCommand(command.index, command.value, command.select, command.normalised, false);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
    }
    // The answers to the browser's commands are shown from the outputs'
    // states: take them off the queue so they do not pile up. A refused
    // select ends the page's select of that output.
    try {
        Database::SDigitalOutputResponse digital;
        for (int32_t index; (index = GetDigitalOutputResponse(digital)) >= 0;)
            if (digital.responseType == Database::ResponseSelectNack) {
                std::lock_guard<std::mutex> hold(m_lock);
                m_selects.Refused(true, static_cast<uint32_t>(index));
            }
        Database::SAnalogOutputResponse analog;
        for (int32_t index; (index = GetAnalogOutputResponse(analog)) >= 0;)
            if (analog.responseType == Database::ResponseSelectNack) {
                std::lock_guard<std::mutex> hold(m_lock);
                m_selects.Refused(false, static_cast<uint32_t>(index));
            }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
}

} // namespace Gateway::Web
