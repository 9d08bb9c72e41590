// The daemon's callbacks: the record of each request, the access handler
// with the session step and the digest check, the route table, the output
// form, and the responders that answer texts and files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <optional>
#include <thread>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "object/setup/Option.h"
#include "port/Port.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"
#include "system/PairOrders.h"
#include "system/SysCall.h"
#include "system/SystemPaths.h"
#include "system/grants/MachineGrants.h"
#include "system/time/Clock.h"
#include "web/MicrohttpdLibrary.h"
#include "web/WebMetrics.h"
#include "web/WebServer.h"

namespace Gateway::Web {

namespace {

constexpr std::size_t kRecordedUrlLength = 63;
constexpr unsigned int kNonceTimeoutSeconds = 300;
constexpr int kConnectionNice = 10;

MHD_Result Result(int value)
{
    return value == MHD_NO ? MHD_NO : MHD_YES;
}

MHD_Result CaptureAuthorization(void* closure, enum MHD_ValueKind, const char* key, const char* value)
{
    auto* record = static_cast<WebConnection*>(closure);
    if (key != nullptr && value != nullptr && std::strcmp(key, "Authorization") == 0 && record->opaque.empty())
        record->opaque = DigestOpaque(value);
    return MHD_YES;
}

std::string ClientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = Microhttpd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr || info->client_addr->sa_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

// The client's address as the journal names it: IPv4 or IPv6, or "an
// unknown address".
std::string ClientAddressText(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = Microhttpd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = {};
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr* address = info->client_addr;
        if (address->sa_family == AF_INET &&
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text))
            return text;
        if (address->sa_family == AF_INET6 &&
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text))
            return text;
    }
    return "an unknown address";
}

bool IsFormBody(MHD_Connection* connection)
{
    const char* type = Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    static const char kForm[] = "application/x-www-form-urlencoded";
    return type != nullptr && strncasecmp(type, kForm, sizeof kForm - 1) == 0;
}

// An absolute name whose canonical form it could be: no "." or ".."
// component, no doubled or trailing "/".
bool IsPlainAbsolute(const std::string& name)
{
    if (name.empty() || name.front() != '/' || name.back() == '/')
        return false;
    for (std::size_t at = 0; at < name.size(); at = name.find('/', at + 1)) {
        const std::size_t end = std::min(name.find('/', at + 1), name.size());
        const std::size_t length = end - at - 1;
        if (length == 0 || (length == 1 && name[at + 1] == '.') ||
            (length == 2 && name[at + 1] == '.' && name[at + 2] == '.'))
            return false;
    }
    return true;
}

// Opens the file read-only when its canonical name is the name itself:
// nothing ("..", a symbolic link, a doubled "/") leads elsewhere. A name
// that is not canonical fails as a missing file (ENOENT). Where the system
// offers it, one call checks and opens (the resolution refuses every
// symbolic link); else the canonical name is compared first.
int OpenCanonical(const std::string& name)
{
    static std::atomic<bool> checkFirst{false};
    if (!checkFirst.load(std::memory_order_relaxed) && IsPlainAbsolute(name)) {
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno == ELOOP)
            errno = ENOENT;
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        checkFirst.store(true, std::memory_order_relaxed);
    }
    char* canonical = ::realpath(name.c_str(), nullptr);
    if (canonical == nullptr)
        return -1;
    const bool same = name == canonical;
    std::free(canonical);
    if (!same) {
        errno = ENOENT;
        return -1;
    }
    return ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

// Reads from the start of the file until size bytes or its end; the bytes
// read, -1 when the file cannot be read.
ssize_t ReadUpTo(int fd, char* block, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, block + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

void* CreateConnectionRecord(void* closure, const char* uri, MHD_Connection*)
{
    if (closure != nullptr)
        return nullptr;
    // The daemon's connection threads yield the processor to the gateway's
    // polling threads: a busy web server must not delay the main tick.
    static thread_local bool lowered = false;
    if (!lowered) {
        lowered = true;
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kConnectionNice);
    }
    auto* record = new (std::nothrow) WebConnection;
    if (record != nullptr && uri != nullptr) {
        record->url.assign(uri, strnlen(uri, kRecordedUrlLength));
        record->target = uri;
    }
    return record;
}

void ReleaseConnectionRecord(void* closure, MHD_Connection* connection, void** record,
                             enum MHD_RequestTerminationCode)
{
    // The connection waits for its next request from now.
    if (closure != nullptr)
        static_cast<WebServer*>(closure)->RequestAnswered(connection);
    if (record == nullptr || *record == nullptr)
        return;
    delete static_cast<WebConnection*>(*record);
    *record = nullptr;
}

MHD_Result AnswerToConnection(void* closure, MHD_Connection* connection, const char* url, const char* method,
                              const char* version, const char* uploadData, size_t* uploadSize, void** record)
{
    auto* server = static_cast<WebServer*>(closure);
    if (server == nullptr || record == nullptr)
        return MHD_NO;
    try {
        return Result(server->AnswerRequest(connection, static_cast<WebConnection*>(*record), url, method, version,
                                            uploadData, uploadSize));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(server->GetLogger(), e.what());
        return MHD_NO;
    }
}

int WebServer::AnswerRequest(MHD_Connection* connection, WebConnection* record, const char* url,
                             const char* method, const char* version, const char* uploadData,
                             std::size_t* uploadSize)
{
    Gateway::System::Heartbeat::Section working(m_heartbeat);
    if (record == nullptr) {
        LOG4CXX_DEBUG(GetLogger(), "No connection data");
        return MHD_NO;
    }
    // A failed check's challenge after its pause (the connection resumed).
    if (record->challengeDue) {
        record->challengeDue = false;
        const int result = sendChallenge(connection, record->sessionId, false);
        if (record->blockDue) {
            record->blockDue = false;
            blockAddress(connection, record->sessionId);
        }
        return result;
    }
    // The session step runs once per request, on the headers' invocation:
    // only there can the daemon still queue a refusal for a request with a
    // body (a POST refused later would be closed without any answer), and a
    // digest response is good for one check only.
    // A request has arrived whole with its head, a form with its body's
    // last piece: from then on its connection no longer waits for it.
    const bool post = method != nullptr && std::strcmp(method, "POST") == 0;
    if (!post || (record->started && (uploadSize == nullptr || *uploadSize == 0)))
        RequestReceived(connection, record);
    if (!record->sessionDone) {
        record->sessionDone = true;
        int result = MHD_NO;
        if (sessionStep(connection, record, method, record->sessionId, result) == SessionOutcome::Answered) {
            // Answered (or paused) at its head: it waits for nothing more.
            RequestReceived(connection, record);
            return result;
        }
    }
    // Otherwise the headers' invocation only starts the request: an answer
    // queued there makes the daemon close the connection after it, which
    // would cost the browser a new connection (and TLS handshake) per
    // request.
    if (!record->started) {
        record->started = true;
        return MHD_YES;
    }
    const std::string& cookie = record->sessionId;
    const std::string methodText = method != nullptr ? method : "";
    if (methodText == "POST") {
        if (!record->isPost) {
            if (!IsFormBody(connection))
                return MHD_NO;
            record->isPost = true;
        }
    } else if (methodText != "GET") {
        LOG4CXX_DEBUG(GetLogger(), "Unexpected method:" << methodText);
        return MHD_NO;
    }
    LOG4CXX_DEBUG(GetLogger(), "New " << methodText << " for " << record->url << " using version "
                                      << (version != nullptr ? version : ""));
    if (record->isPost) {
        if (uploadSize != nullptr && *uploadSize != 0) {
            record->parser.Feed(uploadData, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        return answerFormPost(connection, record, cookie);
    }
    return answerGet(connection, record, url != nullptr ? url : "", cookie);
}

WebServer::SessionOutcome WebServer::sessionStep(MHD_Connection* connection, WebConnection* record,
                                                 const char* method, std::string& sessionId, int& result)
{
    Microhttpd().MHD_get_connection_values(connection, MHD_HEADER_KIND, &CaptureAuthorization, record);
    const char* cookieValue = Microhttpd().MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, "SESSION_ID");
    const std::string cookie = cookieValue != nullptr ? cookieValue : "";
    // Session ages run on the monotonic clock: no step of the wall clock
    // expires a session or keeps one alive.
    const boost::posix_time::ptime now = getMonotonicTime();
    bool fresh = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The session named by the digest's opaque value, else the one of
        // the cookie; with authentication either must still pass the check.
        int slot = m_sessions.Find(record->opaque);
        if (slot == WebSessionTable::kNone)
            slot = m_sessions.Find(cookie);
        if (slot == WebSessionTable::kNone) {
            bool reused = false;
            slot = m_sessions.Allocate(RandomHex(16), now, reused);
            fresh = true;
            if (reused) {
                // One warning per burst: a client without cookies (a poller,
                // a flood) would otherwise write a line per request.
                ++m_sessionsReused;
                if (!m_sessionReuseBurst) {
                    m_sessionReuseBurst = true;
                    LOG4CXX_WARN(GetLogger(),
                                 "Failed to allocate session. Are we under DOS? Reusing the least recently used one");
                }
            } else {
                endSessionReuseBurst();
            }
        }
        WebSession& session = m_sessions[slot];
        sessionId = std::string(session.Id());
        if (!m_authRequired) {
            session.state = WebSession::Authenticated;
            m_sessions.Touch(slot, now);
            return SessionOutcome::Continue;
        }
    }
    // Every request is checked against the credentials, also one whose
    // session passed before. The check runs without the lock.
    const Credentials check = checkCredentials(connection, record, method);
    if (check == Credentials::Failed) {
        const std::string address = ClientAddressText(connection);
        tellLoginFailures(&address);
    }
    std::unique_lock<std::mutex> hold(m_lock);
    const int slot = m_sessions.Find(sessionId);
    if (check == Credentials::Passed) {
        if (slot != WebSessionTable::kNone) {
            // The login gets its session a new id: an id known before it
            // (handed with the challenge, or planted in the browser by
            // someone else) never names a signed-in session. A session
            // made by this request has an id no one else has seen.
            if (m_sessions[slot].state != WebSession::Authenticated && !fresh) {
                m_sessions.Renew(slot, RandomHex(16));
                sessionId = std::string(m_sessions[slot].Id());
            }
            m_sessions[slot].state = WebSession::Authenticated;
            m_sessions.Touch(slot, getMonotonicTime());
            m_sessions[slot].failures = 0;
        }
        return SessionOutcome::Continue;
    }
    bool block = false;
    if (slot != WebSessionTable::kNone) {
        WebSession& session = m_sessions[slot];
        if (session.state != WebSession::Authenticated)
            session.state = WebSession::Pending;
        // Only a wrong user or response digest is a failure; a stale nonce
        // or a count taken before is not. The check made when the session
        // was made is not counted. The session goes with the block (see
        // blockAddress); one whose block was refused stays, so its next
        // failure tries the block again.
        if (check == Credentials::Failed && !fresh && session.failures++ >= kFailuresBeforeBlock &&
            !session.blocking) {
            session.blocking = true;
            block = true;
        }
    }
    hold.unlock();
    if (check == Credentials::Failed && m_failurePauseMs.load() > 0) {
        // A wrong user or password costs a pause, taken one failed check
        // after the other, so guessing is slowed to one try per pause for
        // the whole web server; good requests and the polling step do not
        // wait for it: the challenge goes out when the connection resumes.
        record->challengeDue = true;
        record->blockDue = block;
        pauseAnswer(connection);
        result = MHD_YES;
        return SessionOutcome::Answered;
    }
    result = sendChallenge(connection, sessionId, check == Credentials::Stale);
    if (block)
        blockAddress(connection, sessionId);
    return SessionOutcome::Answered;
}

void WebServer::pauseAnswer(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> hold(m_pauseLock);
    const auto now = std::chrono::steady_clock::now();
    m_pauseEnd = std::max(now, m_pauseEnd) + std::chrono::milliseconds(m_failurePauseMs.load());
    Microhttpd().MHD_suspend_connection(connection);
    m_paused.emplace_back(m_pauseEnd, connection);
    // The thread is made by the first failed login only.
    if (!m_pauseThread.joinable())
        m_pauseThread = std::thread([this] { resumePausedAnswers(); });
    m_pauseWake.notify_one();
}

void WebServer::resumePausedAnswers()
{
    std::unique_lock<std::mutex> hold(m_pauseLock);
    while (!m_pauseStop) {
        if (m_paused.empty()) {
            m_pauseWake.wait(hold);
            continue;
        }
        const auto due = m_paused.front().first;
        if (std::chrono::steady_clock::now() < due) {
            m_pauseWake.wait_until(hold, due);
            continue;
        }
        Microhttpd().MHD_resume_connection(m_paused.front().second);
        m_paused.pop_front();
    }
}

void WebServer::endPauses()
{
    {
        std::lock_guard<std::mutex> hold(m_pauseLock);
        m_pauseStop = true;
    }
    m_pauseWake.notify_one();
    if (m_pauseThread.joinable())
        m_pauseThread.join();
    for (const auto& paused : m_paused)
        Microhttpd().MHD_resume_connection(paused.second);
    m_paused.clear();
}

void WebServer::endSessionReuseBurst()
{
    if (!m_sessionReuseBurst)
        return;
    LOG4CXX_INFO(GetLogger(), "Session table has room again: " << m_sessionsReused
                                                               << " sessions were reused while it was full");
    m_sessionReuseBurst = false;
    m_sessionsReused = 0;
}

int64_t WebServer::nowSeconds() const { return Gateway::System::MonotonicUs() / 1000000; }

WebServer::Credentials WebServer::checkCredentials(MHD_Connection* connection, WebConnection* record,
                                                   const char* method)
{
    const char* header = Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (header != nullptr && strncasecmp(header, "Basic ", 6) == 0)
        return checkBasicCredentials(connection, record);
    DigestCredentials credentials;
    if (header == nullptr || !ParseDigestCredentials(header, credentials))
        return Credentials::Missing;
    // Only what the challenge offers is checked: MD5 with qop "auth" and
    // its counts; other forms get a new challenge.
    const DigestCredentials& c = credentials;
    if (c.username.empty() || c.nonce.empty() || c.response.empty() || c.cnonce.empty() || c.nc.empty() ||
        c.qop != "auth" ||
        (!c.algorithm.empty() && strcasecmp(c.algorithm.c_str(), "MD5") != 0))
        return Credentials::Missing;
    const WebUser* user = nullptr;
    for (const WebUser& candidate : m_users)
        if (candidate.name == c.username)
            user = &candidate;
    // A response for another realm or another request (a replayed header)
    // is as wrong as a wrong password.
    if (user == nullptr || c.realm != kRealm || c.uri != record->target)
        return Credentials::Failed;
    std::string response = c.response;
    std::transform(response.begin(), response.end(), response.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (!SameText(response, DigestResponseFromHa1(user->ha1, method != nullptr ? method : "", c)))
        return Credentials::Failed;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_nonces.Take(c.nonce, c.nc, nowSeconds(), kNonceTimeoutSeconds) != DigestNonces::Use::Fresh)
        return Credentials::Stale;
    record->role = user->role;
    record->user = user->name;
    return Credentials::Passed;
}

WebServer::Credentials WebServer::checkBasicCredentials(MHD_Connection* connection, WebConnection* record)
{
    // Basic credentials carry the password itself: taken over HTTPS only
    // (a scraper without digest, such as Prometheus); over plain HTTP they
    // are not looked at, and the client gets the digest challenge.
    if (!m_sslEnabled)
        return Credentials::Missing;
    char* password = nullptr;
    char* name = Microhttpd().MHD_basic_auth_get_username_password(connection, &password);
    if (name == nullptr || password == nullptr) {
        Microhttpd().MHD_free(name);
        Microhttpd().MHD_free(password);
        return Credentials::Missing;
    }
    const std::string ha1 = DigestHa1(name, kRealm, password);
    const WebUser* user = nullptr;
    for (const WebUser& candidate : m_users)
        if (candidate.name == name)
            user = &candidate;
    std::memset(password, 0, std::strlen(password));
    Microhttpd().MHD_free(name);
    Microhttpd().MHD_free(password);
    if (user == nullptr || !SameText(ha1, user->ha1))
        return Credentials::Failed;
    record->role = user->role;
    record->user = user->name;
    return Credentials::Passed;
}

int WebServer::sendChallenge(MHD_Connection* connection, const std::string& sessionId, bool stale)
{
    std::string nonce;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        nonce = m_nonces.Issue(nowSeconds());
    }
    std::string challenge = std::string("Digest realm=\"") + kRealm + "\",qop=\"auth\",nonce=\"" + nonce +
                            "\",opaque=\"" + sessionId + "\",algorithm=MD5";
    if (stale)
        challenge += ",stale=true";
    MHD_Response* response = Microhttpd().MHD_create_response_from_buffer(std::strlen(kDeniedPage), const_cast<char*>(kDeniedPage),
                                                             MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, challenge.c_str());
    // Over HTTPS a client without digest (a scraper) may send basic
    // credentials instead; browsers take the digest offered first.
    if (m_sslEnabled)
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                (std::string("Basic realm=\"") + kRealm + "\"").c_str());
    Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookieText(sessionId).c_str());
    Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    const int result = Microhttpd().MHD_queue_response(connection, MHD_HTTP_UNAUTHORIZED, response);
    Microhttpd().MHD_destroy_response(response);
    return result;
}

void WebServer::tellLoginFailures(const std::string* address)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const int64_t now = nowSeconds();
        lines = m_loginFailures.Due(now);
        if (address != nullptr)
            if (auto line = m_loginFailures.Failed(*address, now))
                lines.push_back(std::move(*line));
    }
    for (const std::string& line : lines)
        LOG4CXX_WARN(GetLogger(), line);
}

void WebServer::blockAddress(MHD_Connection* connection, const std::string& sessionId)
{
    const void* ownPort = getChannel() ? getChannel()->GetPort() : nullptr;
    const WebAddressBlocks::Outcome outcome = m_blocks.Block(ClientAddress(connection), ownPort, GetLogger());
    std::lock_guard<std::mutex> hold(m_lock);
    const int slot = m_sessions.Find(sessionId);
    if (slot == WebSessionTable::kNone)
        return;
    if (outcome == WebAddressBlocks::Outcome::Refused)
        m_sessions[slot].blocking = false;
    else
        m_sessions.Free(slot);
}

int WebServer::answerGet(MHD_Connection* connection, WebConnection* record, const std::string& path,
                         const std::string& cookie)
{
    // A control character in the path (a decoded "%00" would cut the name
    // the daemon hands on short) names no document.
    if (PathHasControl(record->target)) {
        LOG4CXX_DEBUG(GetLogger(), "Refused a path with a control character");
        return sendPage(connection, MHD_HTTP_BAD_REQUEST, kLoadErrorPage, cookie);
    }
    const WebRoute route = FindRoute(path);
    if (!RoleMay(record->role, route)) {
        LOG4CXX_DEBUG(GetLogger(), "Refused to the " << RoleName(record->role) << ": " << path);
        return sendPage(connection, MHD_HTTP_FORBIDDEN, kRoleRefusedPage, cookie);
    }
    bool open = true;
    switch (route.gate) {
    case WebRoute::None: break;
    case WebRoute::Logging: open = m_enableLogging->Get(); break;
    case WebRoute::Syslog: open = m_enableSyslog->Get(); break;
    case WebRoute::Events: open = m_enableEvents->Get(); break;
    case WebRoute::GenInfo: open = m_enableGenInfo->Get(); break;
    case WebRoute::Config: open = m_enableConfig->Get(); break;
    }
    if (!open)
        return MHD_NO;
    switch (route.kind) {
    case WebRoute::LogDocument: return sendXmlText(connection, LogDocument(record->url, false), cookie);
    case WebRoute::ErrorDocument: return sendXmlText(connection, LogDocument(record->url, true), cookie);
    case WebRoute::WebSocketText: return sendXmlText(connection, "0", cookie);
    case WebRoute::SetupDocument: return sendXmlText(connection, SetupDocument(), cookie);
    case WebRoute::EventDocument: return sendXmlParts(connection, EventDocumentParts(record->url), cookie);
    case WebRoute::TokenDocument: {
        const std::string text = TokenDocument(cookie);
        return text.empty() ? MHD_NO : sendXmlText(connection, text, cookie);
    }
    case WebRoute::LogFile: return sendFile(connection, m_logPath, route.file, cookie);
    case WebRoute::SysLog:
        return sendFile(connection, Gateway::System::ResolveRootPath("/var/log"), route.file, cookie);
    case WebRoute::InfoPage: {
        // The page is made anew by the gateway's info script for every request.
        const std::string page = m_wwwPath + route.file;
        ::unlink(page.c_str());
        const int status =
            libcpp::RunProgram({{Gateway::System::ResolveRootPath("/usr/local/bin/kavex/geninfo.sh")}});
        if (status != 0)
            LOG4CXX_ERROR(GetLogger(), "geninfo.sh failed (status " << status << ")");
        return sendFile(connection, m_wwwPath, route.file, cookie);
    }
    case WebRoute::Metrics: return sendMetrics(connection, MetricsDocument(), cookie);
    case WebRoute::PageDocument: return answerPageDocument(connection, record, route.file, cookie);
    case WebRoute::JavaScriptFile:
        return sendFile(connection, m_javascriptPath, route.file, cookie);
    case WebRoute::WwwFile: return sendFile(connection, m_wwwPath, route.file, cookie);
    case WebRoute::SvgFile: return sendFile(connection, m_svgPath, route.file, cookie);
    case WebRoute::ContentFile: return sendFile(connection, m_filesPath, route.file, cookie);
    }
    return MHD_NO;
}

int WebServer::answerFormPost(MHD_Connection* connection, WebConnection* record, const std::string& cookie)
{
    record->parser.Finish();
    // Commands are the operator's: a viewer (or every client without a
    // web user) is refused before the form is looked at.
    if (m_authRequired && record->role != WebRole::Operator) {
        LOG4CXX_INFO(GetLogger(), "Output command refused: the " << RoleName(record->role)
                                                                  << (record->user.empty() ? "" : " " + record->user)
                                                                  << " may not command");
        return sendPage(connection, MHD_HTTP_FORBIDDEN, kPostPage, cookie);
    }
    // An alarm's acknowledgement names its alarm, not an output.
    if (record->fields.type == "ALARM") {
        if (!m_authRequired)
            return sendPage(connection, MHD_HTTP_FORBIDDEN, kPostPage, cookie);
        return sendPage(connection, acknowledgeAlarm(record->fields, cookie, record->user), kPostPage, cookie);
    }
    if (record->fields.type == "PAIR")
        return sendPage(connection, acceptPairOrder(record->fields, cookie, record->user), kPostPage, cookie);
    return sendPage(connection, acceptOutputCommand(record->fields, cookie), kPostPage, cookie);
}

// The pair's force from the page: an operator's command, under the same
// right as an output's (a logged-in operator, the session's form token,
// outputs allowed from the browser); the pair's rule is the centres' one
// (Gateway::System::PairOrders.h). 200: taken; 409: the pair cannot take it
// now (no partner heard, no pair); 400: no such order.
unsigned int WebServer::acceptPairOrder(const FormFields& fields, const std::string& sessionId, const std::string& user)
{
    if (!m_authRequired || m_forbidOutputs->Get()) {
        LOG4CXX_INFO(GetLogger(), "Pair order refused: outputs are not allowed from the browser");
        return MHD_HTTP_FORBIDDEN;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const int slot = m_sessions.Find(sessionId);
        if (slot == WebSessionTable::kNone || m_sessions[slot].Token().empty() ||
            m_sessions[slot].Token() != fields.token) {
            LOG4CXX_INFO(GetLogger(), "Pair order refused: no session or wrong token");
            return MHD_HTTP_FORBIDDEN;
        }
    }
    std::optional<int> side;
    if (fields.value == "a")
        side = 0;
    else if (fields.value == "b")
        side = 1;
    else if (fields.value != "release")
        return MHD_HTTP_BAD_REQUEST;
    const auto answer = Gateway::System::PagePairOrder(side, user);
    if (answer.verdict != Gateway::System::PairOrderVerdict::Done) {
        commandRefused("pair " + fields.value + ": " + answer.why);
        return MHD_HTTP_CONFLICT;
    }
    return MHD_HTTP_OK;
}

unsigned int WebServer::acceptOutputCommand(const FormFields& fields, const std::string& sessionId)
{
    if (!m_authRequired || m_forbidOutputs->Get()) {
        LOG4CXX_INFO(GetLogger(), "Output command refused: outputs are not allowed from the browser");
        return MHD_HTTP_FORBIDDEN;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const int slot = m_sessions.Find(sessionId);
        if (slot == WebSessionTable::kNone || m_sessions[slot].Token().empty() ||
            m_sessions[slot].Token() != fields.token) {
            LOG4CXX_INFO(GetLogger(), "Output command refused: no session or wrong token");
            return MHD_HTTP_FORBIDDEN;
        }
    }
    // The form's other fields are looked at only once its token holds: a
    // form without its token is refused for the token (403), whatever else
    // it lacks.
    if (!fields.Complete())
        return MHD_HTTP_BAD_REQUEST;
    OutputCommand command{};
    if (fields.type == "DO")
        command.digital = true;
    else if (fields.type != "AO")
        return MHD_HTTP_BAD_REQUEST;
    char* end = nullptr;
    errno = 0;
    const unsigned long index = std::strtoul(fields.id.c_str(), &end, 10);
    const uint32_t count =
        command.digital ? getDatabase().getDigitalOutputCount() : getDatabase().getAnalogOutputCount();
    if (errno != 0 || end == fields.id.c_str() || *end != '\0' || fields.id[0] == '-' || index >= count)
        return MHD_HTTP_BAD_REQUEST;
    command.index = static_cast<uint32_t>(index);
    // The address the page showed must still be the object's, so a stale
    // page cannot switch another object.
    const std::string& address = addressOf(command.digital ? KindDO : KindAO, command.index);
    if (address.empty() || address != fields.addressUp)
        return MHD_HTTP_BAD_REQUEST;
    namespace C = Gateway::Commands;
    const bool cancel = fields.action == "cancel";
    if (fields.action == "select")
        command.select = true;
    else if (fields.action != "execute" && !cancel)
        return MHD_HTTP_BAD_REQUEST;
    // The command's own value: a state (1 off, 2 on), or a set-point in the
    // output's own type, the same magnitude as a centre's set-point.
    double said = 0.0;
    if (command.digital) {
        if (fields.value == "1" || fields.value == "off")
            command.state = 1;
        else if (fields.value == "2" || fields.value == "on")
            command.state = 2;
        else if (!cancel) {
            commandRefused("DO " + std::to_string(command.index) + " " + fields.action + " " + fields.value +
                           ": not a state (on or off)");
            return MHD_HTTP_BAD_REQUEST;
        }
        said = command.state;
    } else if (!cancel) {
        end = nullptr;
        const double value = std::strtod(fields.value.c_str(), &end);
        if (end == fields.value.c_str() || *end != '\0') {
            commandRefused("AO " + std::to_string(command.index) + " " + fields.action + " " + fields.value + ": " +
                           C::RefusalText(C::Refusal::NotANumber));
            return MHD_HTTP_BAD_REQUEST;
        }
        C::SetpointShape shape;
        if (!C::FindShape(*this, command.index, shape)) {
            // An output no centre commands: the value itself.
            shape.type = C::SetpointType::Float;
        }
        C::DatabaseSetpoint setpoint;
        const C::Refusal refusal = C::Setpoint(shape, value, setpoint);
        if (refusal != C::Refusal::None) {
            commandRefused("AO " + std::to_string(command.index) + " " + fields.action + " " + fields.value + ": " +
                           C::RefusalText(refusal));
            return MHD_HTTP_BAD_REQUEST;
        }
        command.value = setpoint.value;
        command.normalised = setpoint.normalised;
        said = value;
    }
    // A side of a pair that may not act takes no command (the database's
    // rule for every road): the page says so at once rather than showing a
    // refusal later. A cancel reaches no device: it ends the page's select.
    if (!cancel && !CDatabaseEngine::TakesCommands()) {
        commandRefused(fields.type + " " + std::to_string(command.index) + " " + fields.action + " " + fields.value +
                       ": " + Database::SelectVerdictText(Database::SelectVerdict::Standby));
        return MHD_HTTP_CONFLICT;
    }
    const int64_t nowMs = commandClockMs();
    // The page's select before operate: an execute needs this session's
    // select of the same command within the select time.
    std::string refused;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (cancel) {
            if (!m_selects.Cancel(command.digital, command.index, sessionId))
                refused = fields.type + " " + std::to_string(command.index) + " cancel: no select of this session";
        } else if (command.select) {
            m_selects.Select(command.digital, command.index, sessionId, said, nowMs);
        } else if (selectBeforeOperate(command.digital, command.index)) {
            const C::Refusal refusal = m_selects.Execute(command.digital, command.index, sessionId, said, nowMs);
            if (refusal != C::Refusal::None)
                refused = fields.type + " " + std::to_string(command.index) + " execute " + fields.value + ": " +
                          C::RefusalText(refusal);
        }
    }
    if (!refused.empty()) {
        commandRefused(refused);
        return MHD_HTTP_CONFLICT;
    }
    if (cancel) {
        LOG4CXX_INFO(GetLogger(), "Output command from the browser: " << fields.type << " " << command.index
                                                                      << " cancel");
        // The page's select ends in the database too, so a centre may select.
        command.cancel = true;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_commands.push_back(command);
        }
        StepSchedule::DueNow();
        return MHD_HTTP_OK;
    }
    LOG4CXX_INFO(GetLogger(), "Output command from the browser: " << fields.type << " " << command.index << " "
                                                                  << fields.action << " " << fields.value);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_commands.push_back(command);
    }
    // The main tick steps the server now rather than at its next wake-up.
    StepSchedule::DueNow();
    return MHD_HTTP_OK;
}

int64_t WebServer::commandClockMs() { return Gateway::System::MonotonicUs() / 1000; }

void WebServer::commandRefused(const std::string& text)
{
    LOG4CXX_DEBUG(GetLogger(), "Output command refused: " << text);
    std::lock_guard<std::mutex> hold(m_lock);
    m_commandRefusals.Refused(text, commandClockMs());
}

void WebServer::tellCommandRefusals()
{
    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_commandRefusals.Open())
            return;
        line = m_commandRefusals.Due(commandClockMs());
    }
    if (line)
        LOG4CXX_WARN(GetLogger(), *line);
}

bool WebServer::selectBeforeOperate(bool digital, uint32_t index)
{
    return Gateway::Commands::SelectBeforeOperate(*this, digital, index);
}

std::string WebServer::cookieText(const std::string& sessionId) const
{
    std::string text = "SESSION_ID=" + sessionId + "; HttpOnly; SameSite=Strict";
    if (m_sslEnabled)
        text += "; Secure";
    return text;
}

void WebServer::addResponseHeaders(MHD_Response* response, const std::string& fileName, const std::string& cookie)
{
    if (!cookie.empty())
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookieText(cookie).c_str());
    Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentTypeFor(fileName));
}

int WebServer::sendXmlText(MHD_Connection* connection, const std::string& text, const std::string& cookie)
{
    MHD_Response* response =
        Microhttpd().MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    addResponseHeaders(response, ".xml", cookie);
    const int result = Microhttpd().MHD_queue_response(connection, MHD_HTTP_OK, response);
    Microhttpd().MHD_destroy_response(response);
    return result;
}

int WebServer::sendMetrics(MHD_Connection* connection, const std::string& text, const std::string& cookie)
{
    MHD_Response* response =
        Microhttpd().MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    if (!cookie.empty())
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookieText(cookie).c_str());
    Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kMetricsContentType);
    Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const int result = Microhttpd().MHD_queue_response(connection, MHD_HTTP_OK, response);
    Microhttpd().MHD_destroy_response(response);
    return result;
}

int WebServer::sendXmlParts(MHD_Connection* connection, TextParts parts, const std::string& cookie)
{
    // One block of the exact size, handed to the daemon, which sends it in
    // one go and frees it: the shared object states and entries are copied
    // once, without any lock.
    std::size_t size = 0;
    for (const TextPiece& part : parts)
        size += part.size;
    char* block = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (block == nullptr)
        return MHD_NO;
    std::size_t at = 0;
    for (const TextPiece& part : parts) {
        std::memcpy(block + at, part.data, part.size);
        at += part.size;
    }
    MHD_Response* response = Microhttpd().MHD_create_response_from_buffer_with_free_callback(size, block, &std::free);
    if (response == nullptr) {
        std::free(block);
        return MHD_NO;
    }
    addResponseHeaders(response, ".xml", cookie);
    const int result = Microhttpd().MHD_queue_response(connection, MHD_HTTP_OK, response);
    Microhttpd().MHD_destroy_response(response);
    return result;
}

int WebServer::sendPage(MHD_Connection* connection, unsigned int status, const char* page,
                        const std::string& cookie)
{
    MHD_Response* response =
        Microhttpd().MHD_create_response_from_buffer(std::strlen(page), const_cast<char*>(page), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    addResponseHeaders(response, ".html", cookie);
    const int result = Microhttpd().MHD_queue_response(connection, status, response);
    Microhttpd().MHD_destroy_response(response);
    return result;
}

int WebServer::sendLoadError(MHD_Connection* connection, unsigned int status)
{
    MHD_Response* page = Microhttpd().MHD_create_response_from_buffer(std::strlen(kLoadErrorPage),
                                                         const_cast<char*>(kLoadErrorPage), MHD_RESPMEM_PERSISTENT);
    if (page == nullptr)
        return MHD_NO;
    Microhttpd().MHD_queue_response(connection, status, page);
    Microhttpd().MHD_destroy_response(page);
    return MHD_YES;
}

int WebServer::sendFile(MHD_Connection* connection, const std::string& directory, const std::string& fileName,
                        const std::string& cookie)
{
    if (directory.empty())
        return MHD_NO;
    std::string joined = directory;
    if (joined.back() != '/' && (fileName.empty() || fileName.front() != '/'))
        joined += '/';
    joined += fileName;
    // Only a file whose canonical name is the joined name is served: no
    // "..", no symbolic link, no doubled "/" leads out of the directory.
    // The system log is the one link served as it is.
    unsigned int status = MHD_HTTP_NOT_FOUND;
    const int fd = joined != Gateway::System::ResolveRootPath("/var/log/messages")
                       ? OpenCanonical(joined)
                       : ::open(joined.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT && errno != ENOTDIR)
        status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    if (fd < 0)
        return sendLoadError(connection, status);
    // Every file is cacheable: the browser keeps it and asks again with its
    // validator (size and time of change), answered 304 while it holds.
    std::string tag;
    struct stat seen {};
    if (::fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode)) {
        char text[64];
        std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(seen.st_size),
                      static_cast<unsigned long long>(seen.st_mtim.tv_sec) * 1000000000ULL +
                          static_cast<unsigned long long>(seen.st_mtim.tv_nsec));
        tag = text;
        // The compressed form is another representation: its own validator.
        const bool compressible = CompressibleFile(joined);
        const std::string gzipTag = GzipTag(tag);
        const char* match =
            Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
        if (match != nullptr && (tag == match || (compressible && gzipTag == match))) {
            ::close(fd);
            return answerUnchanged(connection, match, cookie, compressible);
        }
        if (compressible && static_cast<std::size_t>(seen.st_size) >= kGzipFrom &&
            AcceptsGzip(Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                 MHD_HTTP_HEADER_ACCEPT_ENCODING))) {
            const std::shared_ptr<const std::string> packed = gzipFile(fd, joined, tag);
            if (packed != nullptr && packed->size() < static_cast<std::size_t>(seen.st_size)) {
                ::close(fd);
                MHD_Response* response = Microhttpd().MHD_create_response_from_buffer(
                    packed->size(), const_cast<char*>(packed->data()), MHD_RESPMEM_MUST_COPY);
                if (response == nullptr)
                    return MHD_NO;
                addResponseHeaders(response, joined, cookie);
                Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
                Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
                Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, gzipTag.c_str());
                Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
                const int result = Microhttpd().MHD_queue_response(connection, MHD_HTTP_OK, response);
                Microhttpd().MHD_destroy_response(response);
                return result;
            }
        }
    }
    // A small file is read whole at once and goes out with its headers in
    // one send (one segment instead of the headers' and sendfile's two); a
    // read that fills the block tells a larger file, which the daemon sends
    // from its descriptor.
    char* block = static_cast<char*>(std::malloc(kFileInMemory + 1));
    if (block == nullptr) {
        ::close(fd);
        return MHD_NO;
    }
    const ssize_t got = ReadUpTo(fd, block, kFileInMemory + 1);
    MHD_Response* response = nullptr;
    if (got >= 0 && static_cast<std::size_t>(got) <= kFileInMemory) {
        ::close(fd);
        response = Microhttpd().MHD_create_response_from_buffer_with_free_callback(static_cast<std::size_t>(got), block,
                                                                      &std::free);
        if (response == nullptr)
            std::free(block);
    } else {
        std::free(block);
        // What cannot be read (a directory) or is no plain file is not served.
        struct stat info {};
        if (got < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return sendLoadError(connection, status);
        }
        response = Microhttpd().MHD_create_response_from_fd(static_cast<uint64_t>(info.st_size), fd);
        if (response == nullptr)
            ::close(fd);
    }
    if (response == nullptr)
        return MHD_NO;
    addResponseHeaders(response, joined, cookie);
    if (!tag.empty()) {
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        if (CompressibleFile(joined))
            Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    }
    const int result = Microhttpd().MHD_queue_response(connection, MHD_HTTP_OK, response);
    Microhttpd().MHD_destroy_response(response);
    return result;
}

std::shared_ptr<const std::string> WebServer::gzipFile(int fd, const std::string& name, const std::string& tag)
{
    {
        std::lock_guard<std::mutex> hold(m_gzipLock);
        const auto kept = m_gzipFiles.find(name);
        if (kept != m_gzipFiles.end() && kept->second.tag == tag)
            return kept->second.body;
    }
    // Read from the start without moving the descriptor, which still
    // serves the plain answer when compressing does not pay.
    constexpr std::size_t kLargestKept = 16u << 20;
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t got = ::pread(fd, block, sizeof block, static_cast<off_t>(text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || text.size() + static_cast<std::size_t>(got) > kLargestKept)
            return nullptr;
        if (got == 0)
            break;
        text.append(block, static_cast<std::size_t>(got));
    }
    auto packed = std::make_shared<const std::string>(GzipText(text));
    if (packed->empty())
        return nullptr;
    std::lock_guard<std::mutex> hold(m_gzipLock);
    // A page has a handful of files; a folder of many more starts the
    // store over rather than let it grow.
    if (m_gzipFiles.size() >= 256 && m_gzipFiles.find(name) == m_gzipFiles.end())
        m_gzipFiles.clear();
    m_gzipFiles[name] = GzipKept{tag, packed};
    return packed;
}

} // namespace Gateway::Web
