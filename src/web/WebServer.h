#pragma once
// The web server protocol: serves the gateway's web interface and its XML
// and CSV documents over HTTP or HTTPS with a libmicrohttpd daemon on the TCP
// port number of its channel's server port.
//
// Threads: the channel's polling step (Process) starts the daemon once, then
// moves database events into the web event buffer, expires idle sessions and
// passes the browser's output commands to the database. Everything a request
// does runs on the daemon's polling threads (epoll, no descriptor cap; one
// per core, so one on the board); a failed login's pause is waited out on a suspended connection, which a
// thread of its own resumes, so other clients are served meanwhile. m_lock
// guards the sessions, the digest
// nonces, the web event buffer and the queued commands; it is only ever held
// for short in-memory work, never across a pause, a file read or a database
// pass, so neither the polling step nor other requests wait behind a slow
// request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "port/network/IpAddress.h"
#include "protocol/Channel2Protocol.h"
#include "protocol/CommandRules.h"
#include "system/watchdog/Heartbeat.h"
#include "web/WebAddressBlocks.h"
#include "web/WebDigest.h"
#include "web/WebEventBuffer.h"
#include "web/WebLoginFailures.h"
#include "web/WebPageText.h"
#include "web/WebSessions.h"
#include "web/WebText.h"

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;
struct sockaddr;

class CSetupChannel;

namespace Gateway::Setup {
class Bool;
}

namespace Gateway::Web {

struct PlantFigures;
struct ValueRecord;
class WebConnectionGuard;
class WebValueVersions;
class WebAlarms;

// One request's record, made when the daemon logs its URI and freed when
// the request completes.
struct WebConnection {
    std::string url;            // the request URI, query included, at most 63 characters
    std::string target;         // the whole request URI, as the digest credentials name it
    bool started = false;       // the headers' invocation has passed
    bool received = false;      // the request arrived whole (told to the connection guard)
    bool isPost = false;
    FormFields fields;
    FormParser parser{fields};
    std::string opaque;         // the opaque value of the digest credentials
    bool sessionDone = false;   // the session step ran (once per request)
    std::string sessionId;      // the request's session
    bool challengeDue = false;  // a failed check's challenge goes out when the connection resumes
    bool blockDue = false;      // and the client's address is blocked then
    WebRole role = WebRole::Viewer;  // what the request's credentials let it do
    std::string user;           // the user whose credentials passed ("" without a login)
};

class WebServer : public Channel2Protocol {
public:
    // Digest realm and the pages sent with refusals.
    static const char* const kRealm;
    static const char* const kDeniedPage;
    static const char* const kLoadErrorPage;
    static const char* const kPostPage;
    // The page sent with a refusal for want of the role (403).
    static const char* const kRoleRefusedPage;

    WebServer(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~WebServer() override;

    uint32_t GetProtocolKind() const override { return KIND_WEB_SERVER; }
    // First step: starts the daemon (0 started, -1 failed; a failed start is
    // tried again after kStartRetrySeconds, the steps between answer 0).
    // Later steps: the alarms judged against the present values (the first
    // step, and after the page's road lost events), events into the web
    // event buffer, session expiry, queued output commands to the database;
    // 1.
    ProcessReturnValue Process() override;
    // Due at once while events, commands or command answers wait; when
    // the oldest session may have been idle past its limit (the step that
    // expires it); before the daemon runs, at its next start attempt;
    // when the count of failed logins of an address is to be told;
    // otherwise only when an event, a command or a browser's command (which
    // ask for a step) arrives.
    std::chrono::milliseconds NextDeadline() override;

    static constexpr long kStartRetrySeconds = 30;
    static constexpr long kSessionIdleSeconds = 60;
    static constexpr int kFailuresBeforeBlock = 3;
    static constexpr std::size_t kConnectionMemory = 5120;
    // Connections one client address may hold at once. A client beyond it
    // (or beyond the server's limit) takes the place of the connection of
    // that address (of any) that has waited longest for a request; it is
    // refused only when none waits.
    static constexpr unsigned int kConnectionsPerAddress = 50;
    // A request (its head and form) must arrive whole within this bound
    // from the connection's start or the answer before it; a connection
    // that waits longer is closed (a slow client's, an idle keep-alive).
    static constexpr long kRequestBoundSeconds = 15;
    // Connections the daemon holds at once, for a process that may open
    // openFiles descriptors: a reserve (a quarter, at least 128) stays for
    // the channels' sockets, serial lines and files, so web clients never
    // starve them; at most kMaxConnections.
    static unsigned int ConnectionLimit(unsigned long openFiles);
    static constexpr unsigned int kMaxConnections = 4096;
    // Polling threads of the daemon: one per core the process may run on
    // (one on a one-core board), at most kMaxPollingThreads.
    static unsigned int PollingThreads();
    static constexpr unsigned int kMaxPollingThreads = 4;
    // Files up to this size are read and sent from memory with their
    // headers; larger ones are sent from their descriptor by the daemon.
    static constexpr std::size_t kFileInMemory = 8192;

    // ---- called by the daemon's callbacks (WebRequests.cpp) ----
    int AnswerRequest(MHD_Connection* connection, WebConnection* record, const char* url, const char* method,
                      const char* version, const char* uploadData, std::size_t* uploadSize);
    // Only clients the port's client mask admits; only loopback clients
    // among them while no user is configured.
    bool AdmitsClient(const ::sockaddr* address) const;
    // A new client the mask admits, within the connection limits (closing
    // waiting connections to make room).
    bool AcceptClient(const ::sockaddr* address);
    // The connection guard's view of each connection (the daemon's
    // callbacks): opened, its request arrived whole, answered, closed.
    void ConnectionOpened(MHD_Connection* connection);
    void RequestReceived(MHD_Connection* connection, WebConnection* record);
    void RequestAnswered(MHD_Connection* connection);
    void ConnectionClosed(MHD_Connection* connection);

    // ---- documents (WebDocuments.cpp) ----
    // The event document for a recorded URI, as its parts (the object
    // states and the event entries shared, not copied) and as one text.
    using TextParts = std::vector<TextPiece>;
    TextParts EventDocumentParts(const std::string& url);
    std::string EventDocument(const std::string& url);
    // The log (console.log in the log path) and error (error.log in the
    // system log path) documents.
    std::string LogDocument(const std::string& url, bool errorLog);
    std::string SetupDocument() const;
    // The token document for the session with that id; empty when no such
    // session is in use.
    std::string TokenDocument(const std::string& sessionId);
    // The monitoring document (WebMetrics.cpp): the figures of every
    // channel of the core (without the core, of this protocol's channel),
    // of the event consumers, the process image and the process.
    std::string MetricsDocument();
    // The figures of every channel (WebMetrics.cpp), for the monitoring
    // document and the operator's page.
    PlantFigures CollectPlantFigures();
    // The board's USB serial line's channel setup; null where it has none.
    const CSetupChannel* AuxiliaryChannel();
    // ---- the operator's page (WebPage.cpp), JSON documents ----
    // Every channel with its ports' state and counters and its protocols.
    std::string PlantJson();
    // What does not change of every object: name, addresses, device.
    std::string ObjectsJson();
    // The same as columns, in slices the page takes one at a time
    // (/objects.json?form=columns): a JSON array whose first line holds the
    // page's flags, each kind's count and the devices' names, and each line
    // after it up to kObjectSlice objects of one kind, each field a column.
    static constexpr uint32_t kObjectSlice = 2048;
    std::string ObjectColumnsJson(uint32_t slice = kObjectSlice);
    // Every object's value, quality and time of its last change; outputs
    // with their last command and its confirmation. With since=V (and e,
    // the epoch the page holds) only the objects changed after version V,
    // with the version and epoch to ask with next. With first=N the
    // readings of each kind's first N objects alone (at most kFirstValues),
    // in the same columns, with no version: what a page draws its first rows
    // with before the whole answer is in.
    std::string ValuesJson(const std::string& url = {});
    static constexpr uint32_t kFirstValues = 1024;
    // The trend of the analog input or counter the URL names (k, i).
    std::string TrendJson(const std::string& url);
    // The frames a channel (ch) moved after a sequence number (after), the
    // newest kTrafficFrames of them, with the counts of those it lacks (the
    // recorder overwrote them) and of those it passes over (beyond
    // kTrafficFrames); arms the recorder for kTrafficWatchSeconds.
    std::string TrafficJson(const std::string& url);
    static constexpr int kTrafficWatchSeconds = 10;
    static constexpr std::size_t kTrafficFrames = 200;
    // The alarm list (alarms.json).
    std::string AlarmsJson();
    // Unacknowledged alarms, for /metrics and the page's header.
    std::size_t UnacknowledgedAlarms();
    // Takes an alarm's acknowledgement by the user (form: type=ALARM,
    // id=<alarm id>, action=acknowledge); the status code for the browser.
    unsigned int acknowledgeAlarm(const FormFields& fields, const std::string& sessionId, const std::string& user);
    // What the recorder kept of a channel (ch) after a sequence number
    // (after) as a pcapng file; empty for no such channel.
    std::string TrafficPcapngFile(const std::string& url);
    // Takes a value into the object's trend and its time of change.
    void RecordChange(int kind, uint32_t index, int64_t timeMs, float value);
    // Appends one "<object>" element per process object.
    void ObjectStatesToXml(std::string& out);
    // The object elements of all objects, read again from the database when
    // the last reading is older than kStatesMaxAgeMs (requests arriving
    // together share one reading instead of each taking every object's
    // value under the database's lock).
    std::shared_ptr<const std::string> ObjectStates();
    static constexpr int kStatesMaxAgeMs = 100;
    // Moves at most one DI, one AI and one counter event into the web event
    // buffer.
    void pollEvents();
    // The page reads its input events from the event journal (its own
    // road): after a restart its trends, times of change and events view
    // are filled first with what it had taken before (readJournalHistory,
    // once, before the first event).
    // An event without a time tag is read with the time it was stored (bit
    // 3), live as from the history.
    uint32_t EventJournalKinds() const override { return 7u | 8u; }

    // ---- state, for the documents and the tests ----
    bool IsRunning() const { return m_daemon != nullptr; }
    bool AuthRequired() const { return m_authRequired; }
    bool SslEnabled() const { return m_sslEnabled; }
    bool GenKeyAndCert() const { return m_genKeyAndCert; }
    uint16_t PortNumber() const { return m_portNumber; }
    const std::string& FilesPath() const { return m_filesPath; }
    const std::string& KeyFile() const { return m_keyFile; }
    const std::string& CertFile() const { return m_certFile; }
    uint64_t LastEventId();
    std::size_t EventCount();
    std::size_t SessionsInUse();
    // The addresses blocked in the packet filter so far.
    int BlockCount() const { return m_blocks.Count(); }
    // The session table under the lock, for a test's inspection.
    template <class F>
    void WithSessions(F f)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        f(m_sessions);
    }
    // The pause taken before answering a failed credential check.
    void SetFailurePauseMs(int ms) { m_failurePauseMs = ms; }
    // The request bound (kRequestBoundSeconds), for the next start.
    void SetRequestBoundMs(long ms) { m_requestBoundMs = ms; }
    // Connections the guard closed for want of room and for their wait.
    unsigned long ConnectionsYielded();
    unsigned long ConnectionsTimedOut();

private:
    struct WebUser {
        std::string name;
        std::string ha1;  // MD5(name:realm:password), lower-case hexadecimal
        WebRole role = WebRole::Operator;
    };
    struct OutputCommand {
        bool digital;
        uint32_t index;
        uint8_t state;
        float value;
        bool normalised;
        bool select;
        bool cancel = false;  // the page's select ends (in the database too)
    };
    enum class SessionOutcome { Continue, Answered };
    // The outcome of a digest check: no usable credentials (none, or not
    // the kind offered), a stale nonce or a count taken before, a wrong
    // user or response digest (the only failure that counts), or passed.
    enum class Credentials { Missing, Stale, Failed, Passed };
    // What the documents need of the setup for each object, looked up once:
    // the upper-level address of its comment ("" without one) and, for an
    // analog input, its slave link's scale. The setup does not change while
    // the protocol lives.
    enum ObjectKind { KindDI, KindAI, KindCN, KindDO, KindAO, KindCount };
    struct AnalogLink {
        bool linked = false;
        float scaleMin = 0.0f;
        float scaleMax = 0.0f;
    };
    struct ObjectTables {
        std::vector<std::string> address[KindCount];
        std::vector<AnalogLink> analogLinks;
    };
    const ObjectTables& objectTables();
    // Every object as the page lists it, kind by kind in index order.
    struct ListedObject {
        std::string_view name, unit, address, lower, device;
        bool select = false;
    };
    void forEachListedObject(const std::function<void(int kind, uint32_t index, const ListedObject&)>& each);
    // Every object's reading, for the values document (each kind's first
    // `limit` objects alone with a limit).
    void readValueRecords(std::vector<ValueRecord> (&records)[KindCount], uint32_t limit = UINT32_MAX);
    const std::string& addressOf(ObjectKind kind, uint32_t index);
    AnalogLink analogLinkOf(uint32_t index);
    // The value the documents show of an analog input: a normalised value
    // through its slave link's scale (0 as its top counts as 1).
    float analogValue(uint32_t index, const Database::SAnalogInput& record);

    void readCredentials();
    void readSsl();
    void startDaemon();
    void makeKeyAndCertificate();
    std::string readPem(const std::string& path, const char* openError, const char* okText);
    void buildSetupText();

    // The session step of a request, run on its headers' invocation: finds
    // or makes its session and checks its credentials. Continue: the request
    // goes on with cookie set to the session cookie to announce (possibly
    // empty); Answered: result holds the daemon result to answer at once.
    SessionOutcome sessionStep(MHD_Connection* connection, WebConnection* record, const char* method,
                               std::string& cookie, int& result);
    // The digest check of the request's Authorization header.
    // A check that passes sets the record's user and role.
    Credentials checkCredentials(MHD_Connection* connection, WebConnection* record, const char* method);
    // The check of basic credentials (HTTPS only).
    Credentials checkBasicCredentials(MHD_Connection* connection, WebConnection* record);
    // Reads the user of the elements given (user, password HA1, password
    // file, clear password) with its role; false when no user is set.
    bool readUser(const char* userKey, const char* ha1Key, const char* fileKey, const char* passwordKey,
                  WebRole role);
    // Queues the 401 challenge with a nonce of its own, the session id as
    // opaque value and the session cookie.
    int sendChallenge(MHD_Connection* connection, const std::string& sessionId, bool stale);
    // A failed check's answer waits for its pause, one pause after the
    // other for the whole web server: the connection is suspended and the
    // pause thread resumes it when its time has come.
    void pauseAnswer(MHD_Connection* connection);
    void resumePausedAnswers();
    // Stops the pause thread and resumes what still waits (before the
    // daemon stops).
    void endPauses();
    // The guard's thread: closes each connection whose request is overdue.
    void closeOverdueConnections();
    void endConnectionGuard();
    // Shuts the connections down (under m_connectionsLock): the daemon
    // sees their end and closes them.
    void shutDown(const std::vector<const void*>& connections);
    // Seconds of the monotonic clock: nonce ages and login-failure minutes.
    int64_t nowSeconds() const;
    // The time of the page's selects and refused commands, in milliseconds
    // of the monotonic clock.
    static int64_t commandClockMs();
    // Warns of failed logins: the one from address (when not null) and the
    // counts of the addresses whose minute is over. Takes m_lock.
    void tellLoginFailures(const std::string* address);
    // Under m_lock: ends a burst of session reuses with its count.
    void endSessionReuseBurst();
    // An output command refused (a value the output cannot take, no
    // select): a DEBUG line now, one WARN for the burst. Takes m_lock.
    void commandRefused(const std::string& text);
    // Warns of a burst of refused commands that is over. Takes m_lock.
    void tellCommandRefusals();
    // Blocks the client's address of a session that failed too often and
    // frees the session, unless iptables refused the block: the session then
    // stays, and its next failure tries again. Takes m_lock.
    void blockAddress(MHD_Connection* connection, const std::string& sessionId);
    int answerGet(MHD_Connection* connection, WebConnection* record, const std::string& path,
                  const std::string& cookie);
    int answerFormPost(MHD_Connection* connection, WebConnection* record, const std::string& cookie);
    // Checks and queues the output command of a form; answers the status
    // code for the browser: 200 taken, 403 no login or no or a wrong token
    // (looked at first), 400 a field missing or a form or value the output
    // cannot take (not a number, not of its type, outside its range), 409 an execute on a select-before-
    // operate output without this session's select of the same command
    // within the select time, or a cancel with nothing to cancel.
    unsigned int acceptOutputCommand(const FormFields& fields, const std::string& cookie);
    // The operator's order to the pair (type PAIR, value a, b or release).
    unsigned int acceptPairOrder(const FormFields& fields, const std::string& sessionId, const std::string& user);
    // Whether the output is configured select before operate towards the
    // centres (its slave link here or at another slave protocol).
    bool selectBeforeOperate(bool digital, uint32_t index);
    void runOutputCommands();

    int sendXmlText(MHD_Connection* connection, const std::string& text, const std::string& cookie);
    int sendMetrics(MHD_Connection* connection, const std::string& text, const std::string& cookie);
    // The page's JSON documents (WebPage.cpp); the traffic only behind the login.
    int answerPageDocument(MHD_Connection* connection, WebConnection* record, const std::string& name,
                           const std::string& cookie);
    // The objects' columns: made and compressed at the first request, only
    // the compressed form kept (made again for a client without gzip).
    int answerObjectColumns(MHD_Connection* connection, const std::string& cookie);
    // 304 for a client that holds the document of that validator (with
    // Vary: Accept-Encoding where the document has a compressed form).
    int answerUnchanged(MHD_Connection* connection, const char* match, const std::string& cookie, bool vary = true);
    int sendXmlParts(MHD_Connection* connection, TextParts parts, const std::string& cookie);
    int sendFile(MHD_Connection* connection, const std::string& directory, const std::string& fileName,
                 const std::string& cookie);
    // The load-error page with the status given (no further headers).
    static int sendLoadError(MHD_Connection* connection, unsigned int status);
    int sendPage(MHD_Connection* connection, unsigned int status, const char* page, const std::string& cookie);
    void addResponseHeaders(MHD_Response* response, const std::string& fileName, const std::string& cookie);
    std::string cookieText(const std::string& sessionId) const;
    // Queues text with the status: gzip-compressed when the request admits
    // it and the text is large enough to gain; with its ETag when given
    // (kept, when not empty, is the text's compressed form made before).
    int queueText(MHD_Connection* connection, unsigned int status, const std::string& text, const char* type,
                  const std::string& cookie, const std::string& tag, const std::string* kept);
    // Queues a body as it is (gzipped: with its Content-Encoding).
    int queueBody(MHD_Connection* connection, unsigned int status, const std::string& body, bool gzipped,
                  bool vary, const char* type, const std::string& cookie, const std::string& tag);
    // The compressed form of a page file by its name while its validator
    // holds (made once and kept); nullptr when it cannot be read.
    std::shared_ptr<const std::string> gzipFile(int fd, const std::string& name, const std::string& tag);
    std::string localTimeText() const;
    std::string upperAddress(uint32_t index, uint32_t kind) const;

    Gateway::Setup::Bool* m_enableLogging;
    Gateway::Setup::Bool* m_enableSyslog;
    Gateway::Setup::Bool* m_enableEvents;
    Gateway::Setup::Bool* m_enableGenInfo;
    Gateway::Setup::Bool* m_enableConfig;
    Gateway::Setup::Bool* m_customContent;
    Gateway::Setup::Bool* m_forbidOutputs;
    Gateway::Setup::Bool* m_webConfiguration;

    mutable std::mutex m_lock;
    // Compressed page files by name, with the validator they were made for;
    // the objects' list compressed with its validator.
    struct GzipKept {
        std::string tag;
        std::shared_ptr<const std::string> body;
    };
    std::mutex m_gzipLock;
    std::map<std::string, GzipKept> m_gzipFiles;
    GzipKept m_gzipObjects;
    // The objects' columns, compressed, with the validator of their text.
    std::mutex m_columnsLock;
    GzipKept m_gzipColumns;
    std::mutex m_pauseLock;
    std::condition_variable m_pauseWake;
    std::deque<std::pair<std::chrono::steady_clock::time_point, MHD_Connection*>> m_paused;
    std::chrono::steady_clock::time_point m_pauseEnd{};
    bool m_pauseStop = false;
    std::thread m_pauseThread;
    WebSessionTable m_sessions;
    std::vector<WebUser> m_users;
    bool m_authRequired = false;
    // Why a user's password could not be had ("" none): the daemon is not
    // started.
    std::string m_credentialFault;
    bool m_sslEnabled = true;
    bool m_genKeyAndCert = false;
    std::string m_wwwPath;
    std::string m_filesPath;
    std::string m_logPath;
    std::string m_varLogPath;
    std::string m_svgPath;
    std::string m_javascriptPath;
    std::string m_keyFile;
    std::string m_certFile;
    WebEventBuffer m_events;
    std::deque<OutputCommand> m_commands;
    // The commands of the pass in progress (runOutputCommands, tick thread only).
    std::deque<OutputCommand> m_runningCommands;
    // The page's selects: output to the session that selected it (m_lock).
    Gateway::Commands::SelectTable m_selects;
    // The page's refused commands, one WARN per burst (m_lock).
    Gateway::Commands::RefusalLog m_commandRefusals{"the page"};
    // The client addresses blocked in the packet filter (locks itself).
    WebAddressBlocks m_blocks;
    // Failed logins by client address, for their warnings (under m_lock).
    WebLoginFailures m_loginFailures;
    DigestNonces m_nonces;
    // A burst of session reuses (the table full): logged at its start and
    // counted until a session is free again.
    bool m_sessionReuseBurst = false;
    unsigned long m_sessionsReused = 0;
    MHD_Daemon* m_daemon = nullptr;
    // Each request the daemon's threads answer is a unit of work the
    // service manager's watchdog waits for.
    Gateway::System::Heartbeat m_heartbeat{"web-server", Gateway::System::Heartbeat::Kind::WorkDriven};
    uint16_t m_portNumber = 0;
    // The port's client mask, set before the daemon starts (0.0.0.0: every
    // client).
    Gateway::Port::Network::IpAddress m_clientMask;
    // The gateway's XML setup without its secrets, made at the first start.
    std::string m_setupText;
    std::once_flag m_tablesOnce;
    std::mutex m_statesLock;
    std::shared_ptr<const std::string> m_states;
    std::chrono::steady_clock::time_point m_statesTime;
    bool m_statesReading = false;
    ObjectTables m_tables;
    // Trends of the analog inputs (0) and counters (1), and the time of the
    // last change of DI, AI and counters as the events told it.
    std::mutex m_trendLock;
    std::vector<TrendRing> m_trends[2];
    std::vector<int64_t> m_changedMs[3];
    bool m_historyRead = false;
    void readJournalHistory();
    // An input event into the events view (entry), the trend and the time
    // of change, and (live) the alarms.
    // stored: when an event without a time tag was stored (history), else
    // now; id: the entry's id (its journal sequence), 0 for the next of the
    // running count; trend: into the trend and the time of change too.
    template <class Record>
    void showEvent(const Record& record, uint32_t index, ObjectKind kind, bool entry, bool live,
                   const boost::posix_time::ptime& stored = boost::posix_time::ptime(), uint64_t id = 0,
                   bool trend = true);
    // The fields of an event's entry.
    template <class Record>
    WebEventFields eventFields(const Record& record, uint32_t index, ObjectKind kind);
    // The events view beyond its buffer: the entries of up to n journal
    // events with sequences from from up to, not including, end (newest:
    // the newest n of them, else the oldest n), oldest first, appended to
    // out; firstListed and lastListed get the ids of the oldest and newest
    // listed. Answers how many. Takes the database's lock, not m_lock.
    std::size_t journalEntries(uint64_t from, uint64_t end, std::size_t n, bool newest, std::string& out,
                               uint64_t& firstListed, uint64_t& lastListed);
    // The journal records one request looks at, at most.
    static constexpr uint64_t kJournalScan = 4 * (WebEventBuffer::kLimit + 1);
    bool m_setupTextBuilt = false;
    // The alarms (m_alarmsLock); null until the rules are read. Read from
    // the protocol's "Alarms" element once the object tables are there.
    std::mutex m_alarmsLock;
    std::unique_ptr<WebAlarms> m_alarms;
    std::once_flag m_alarmsOnce;
    WebAlarms& alarms();
    // At the first step and whenever the page's road has lost events since
    // the last look: every rule judged against the present values (polling
    // step only).
    void judgeAlarmsAfterLosses();
    bool m_alarmsJudged = false;
    uint64_t m_alarmLostSeen = 0;
    // The values document's versions (m_valuesLock).
    std::mutex m_valuesLock;
    std::unique_ptr<WebValueVersions> m_valueVersions;
    boost::posix_time::ptime m_nextStartAttempt;
    std::atomic<int> m_failurePauseMs{1000};
    // The connections as the guard sees them (m_connectionsLock), and the
    // thread that closes the overdue ones.
    std::mutex m_connectionsLock;
    std::condition_variable m_guardWake;
    std::unique_ptr<WebConnectionGuard> m_connections;
    std::thread m_guardThread;
    bool m_guardStop = false;
    bool m_guardIdle = false;  // the thread waits with no connection waiting
    long m_requestBoundMs = kRequestBoundSeconds * 1000;
};

} // namespace Gateway::Web
