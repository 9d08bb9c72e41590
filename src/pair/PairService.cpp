#include "pair/PairService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <log4cxx/logger.h>

#include "pair/PairAuth.h"
#include "pair/PairFrame.h"
#include "pair/PlantChecksum.h"
#include "pair/Voter.h"
#include "port/network/SecretFile.h"
#include "port/network/TlsSession.h"
#include "system/ActingGate.h"
#include "system/PairBirthSequence.h"
#include "system/PairOrders.h"
#include "system/grants/KeptAddresses.h"

namespace Gateway::Pair {

namespace {

// The longest a pass takes frames from one connection before the thread
// goes on to its judgements and its step.
constexpr uint64_t kReceiveSliceMs = 20;
// New records of the active's journal wake the pair thread at most once in
// this time: a burst of events goes to the partner in a few frames, not one
// wake-up per event.
constexpr uint64_t kLogWakeSpacingMs = 10;
// A read of the log that found it busy (a store held up by the medium with
// the log's lock held) is tried again this much later.
constexpr uint64_t kLogBusyRetryMs = 2;
// Refused connections on a path, by reason (CountRefusal): the first of a
// burst is logged, those after it once in this time with their count.
using Refusal = Gateway::System::PairRefusal;
constexpr std::size_t kRefusals = Gateway::System::kPairRefusals;
constexpr uint64_t kRefusalLineMs = 60000;
// At most this many of the active's records wait for the standby's log (its
// disk holds a store up): a frame beyond them is not taken, and the active,
// told where the log stands, sends it again once the log has taken the rest.
constexpr std::size_t kMaxQueuedRecords = 100000;
// Connections on a path that have not yet proved the pair key: a new one
// beyond these ends the oldest.
constexpr std::size_t kMaxCandidates = 4;

log4cxx::LoggerPtr Logger()
{
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Pair");
    return logger;
}

const char* PathName(Path path)
{
    return path == Path::Link ? "pair link" : "station path";
}

sockaddr_in Address(const std::string& ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

int NonBlockingSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// A non-blocking connection from the local address (port chosen by the
// system) to the remote one; -1 when the socket cannot be made.
int StartConnect(const std::string& local, const sockaddr_in& remote)
{
    const int fd = NonBlockingSocket();
    if (fd < 0)
        return -1;
    const sockaddr_in from = Address(local, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

struct PairService::Impl {
    struct Connection {
        int fd = -1;
        bool connecting = false;  // side a: the connect has not finished
        // The partner's hello and its proof of the pair key were checked:
        // only then is a connection the path's (until then a candidate).
        bool verified = false;
        uint64_t openedAt = 0;
        uint64_t lastReceived = 0;
        // The connection's nonces, sequences and seal.
        std::unique_ptr<LinkAuth> auth;
        // What the partner sent waits to be taken (frames read, bytes in the
        // socket or the TLS session): a pass ended its slice before them.
        bool pending = false;
        std::vector<uint8_t> out;
        FrameReader reader;
        // Replication, active side: the next sequence to send the partner
        // (known from its first report), when records were last sent, and
        // the marks it has.
        std::optional<uint64_t> sendFrom;
        uint64_t recordsSentAt = 0;
        std::optional<std::vector<ReplicaMark>> marksSent;
        // Where the partner's log stands by its latest report (0: it has none).
        std::optional<uint64_t> partnerNext;
        // When we last told it to start its log again (0: never): until a
        // report of its that echoes a later one of ours, it holds nothing of
        // ours, whatever it reports.
        uint64_t restartSentAt = 0;
        bool replicationLogged = false;  // the line that says where the journal goes from
        // TLS with the pair's own certificates, where the plant gives them;
        // nothing else goes over the connection until its handshake is done.
        std::unique_ptr<Gateway::Port::Network::TlsSession> tls;
        bool handshaking = false;
    };

    Impl(const PairSettings& s, uint64_t sum, PairHooks h)
        : settings(s),
          checksum(sum),
          hooks(std::move(h)),
          state(MakeConfig(s), std::random_device{}(), NowMs()),
          wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (wakeFd < 0)
            throw std::runtime_error(std::string("pair: no eventfd: ") + std::strerror(errno));
    }
    ~Impl() { ::close(wakeFd); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Ends the pair thread's wait at once (any thread): an order, a stop, a
    // new log.
    void Wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    // The replication log changed (any thread, the log's lock held): the
    // thread wakes once, and the next wake for the log waits for the
    // spacing (see Run).
    void LogChanged()
    {
        if (!logChanged.exchange(true))
            Wake();
    }

    static PairState::Config MakeConfig(const PairSettings& s)
    {
        PairState::Config c;
        c.side = s.side;
        c.preferred = s.preferred;
        c.deadMs = s.deadMs;
        c.guardMs = s.guardMs;
        c.silentTakeover = s.SilentTakeover();
        return c;
    }

    // The steady clock in milliseconds: a test's own where its hooks give one.
    uint64_t NowMs() const { return hooks.now ? hooks.now() : Gateway::System::SteadyMs(); }

    Side Me() const { return settings.side; }
    Side Partner() const { return Other(settings.side); }
    bool HasPath(Path p) const
    {
        return p == Path::Link || (!settings.station[0].empty() && !settings.station[1].empty());
    }
    const std::string& Own(Path p) const
    {
        return p == Path::Link ? settings.link[Index(Me())] : settings.station[Index(Me())];
    }
    const std::string& Theirs(Path p) const
    {
        return p == Path::Link ? settings.link[Index(Partner())] : settings.station[Index(Partner())];
    }

    void Listen()
    {
        if (Me() != Side::B)
            return;
        for (Path p : {Path::Link, Path::Station}) {
            if (!HasPath(p))
                continue;
            const int fd = NonBlockingSocket();
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in a = Address(Own(p), settings.port[Index(Me())]);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
                const int error = errno;
                if (fd >= 0)
                    ::close(fd);
                CloseAll();
                throw std::runtime_error(std::string("pair: cannot listen on ") + Own(p) + ":" +
                                         std::to_string(settings.port[Index(Me())]) + " (" + PathName(p) +
                                         "): " + std::strerror(error));
            }
            listeners[static_cast<int>(p)] = fd;
        }
    }

    void Close(Path p, const char* why) { Close(conns[static_cast<int>(p)], p, why); }

    void Close(Connection& c, Path p, const char* why)
    {
        if (c.fd < 0)
            return;
        c.tls.reset();
        ::close(c.fd);
        if (c.verified && why != nullptr)
            Lost(p, why);
        c = Connection{};
    }

    // A connection to the partner on the path is lost. A path that breaks
    // again and again (a flapping cable, a partner that restarts in a loop)
    // logs its first loss as a WARN and the others of the burst as DEBUG;
    // the burst ends once the path has had no loss for QuietMs(), with one
    // WARN that counts them.
    void Lost(Path p, const char* why)
    {
        ++losses[static_cast<int>(p)];
        const uint64_t now = NowMs();
        EndQuietBursts(now);
        LossBurst& b = bursts[static_cast<int>(p)];
        if (b.open) {
            ++b.more;
            b.lastAt = now;
            LOG4CXX_DEBUG(Logger(), "Pair: " << PathName(p) << " lost: " << why);
            return;
        }
        b = LossBurst{true, now, now, 0};
        LOG4CXX_WARN(Logger(), "Pair: " << PathName(p) << " lost: " << why);
    }

    // How long a path stays without a loss before its burst of losses ends.
    uint64_t QuietMs() const { return std::max<uint64_t>(10000, 10ull * settings.deadMs); }

    // The level of the path's INFO lines of an ordinary connection (up,
    // where the journal goes from): INFO outside a burst of losses and for
    // the connection after the burst's first loss, DEBUG for the others.
    log4cxx::LevelPtr ConnectionLevel(Path p) const
    {
        const LossBurst& b = bursts[static_cast<int>(p)];
        return !b.open || b.more == 0 ? log4cxx::Level::getInfo() : log4cxx::Level::getDebug();
    }

    // Ends the bursts of losses that have been quiet for QuietMs() (every
    // burst where all), with the count of the losses not logged as WARN.
    void EndQuietBursts(uint64_t now, bool all = false)
    {
        for (Path p : {Path::Link, Path::Station}) {
            LossBurst& b = bursts[static_cast<int>(p)];
            if (!b.open || (!all && now - b.lastAt < QuietMs()))
                continue;
            if (b.more > 0)
                LOG4CXX_WARN(Logger(), "Pair: " << PathName(p) << " lost " << b.more << " more time(s) in the last "
                                                << (now - b.firstAt + 999) / 1000 << " s");
            b = LossBurst{};
        }
    }

    // A refused connection on the path, for the reason: counted (the
    // monitoring document's kavexgw_pair_refusals_total); the first of a
    // burst is its line (an ERROR, a stranger's a WARN), those after it are
    // counted in one line a minute while they go on (EndRefusalBursts). A
    // forger that connects again and again so leaves one line a minute, not
    // one a connection, and not silence.
    void CountRefusal(Path p, Refusal reason, const std::string& line, uint64_t now)
    {
        const auto r = static_cast<std::size_t>(reason);
        ++refusals[static_cast<int>(p)][r];
        RefusalBurst& b = refusalBursts[static_cast<int>(p)][r];
        if (b.open) {
            // Counted; a text the burst has not shown (another version, a
            // plant checksum a forger made up) at DEBUG: the minute's line
            // names the latest.
            if (line != b.line)
                LOG4CXX_DEBUG(Logger(), line);
            b.line = line;
            ++b.more;
            return;
        }
        b.line = line;
        b.open = true;
        b.lineAt = now;
        b.more = 0;
        if (reason == Refusal::Address)
            LOG4CXX_WARN(Logger(), line);
        else
            LOG4CXX_ERROR(Logger(), line);
    }

    // Each burst of refusals whose line is a minute old: the refusals since
    // that line, counted in one line (of the first's level); a burst that
    // had none in that minute ends, and the next refusal is its line again.
    // all: every burst now (the partner admitted, or the pair stopping).
    void EndRefusalBursts(uint64_t now, bool all = false)
    {
        for (Path p : {Path::Link, Path::Station})
            for (std::size_t r = 0; r < kRefusals; ++r) {
                RefusalBurst& b = refusalBursts[static_cast<int>(p)][r];
                if (!b.open || (!all && now - b.lineAt < kRefusalLineMs))
                    continue;
                if (b.more > 0) {
                    const std::string text = std::to_string(b.more) + " more connection(s) refused in the last " +
                                             std::to_string((now - b.lineAt + 999) / 1000) + " s, the latest: " +
                                             b.line;
                    if (static_cast<Refusal>(r) == Refusal::Address)
                        LOG4CXX_WARN(Logger(), "Pair: " << text);
                    else
                        LOG4CXX_ERROR(Logger(), "Pair: " << text);
                }
                if (b.more == 0 || all)
                    b = RefusalBurst{};
                else {
                    b.lineAt = now;
                    b.more = 0;
                }
            }
    }

    // The earliest minute line due (UINT64_MAX: none).
    uint64_t NextRefusalLine() const
    {
        uint64_t next = UINT64_MAX;
        for (const auto& path : refusalBursts)
            for (const RefusalBurst& b : path)
                if (b.open)
                    next = std::min(next, b.lineAt + kRefusalLineMs);
        return next;
    }

    void CloseAll()
    {
        for (Path p : {Path::Link, Path::Station}) {
            Close(p, nullptr);
            for (Connection& c : candidates[static_cast<int>(p)])
                Close(c, p, nullptr);
            candidates[static_cast<int>(p)].clear();
        }
        for (int& fd : listeners)
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        if (probe >= 0) {
            ::close(probe);
            probe = -1;
        }
    }

    // A new connection on the path: a candidate until the partner has
    // proved the pair key on it (Greet); only then does it replace the
    // path's connection. What connects from the partner's address without
    // the key ends without touching the path.
    void Opened(Path p, int fd, uint64_t now, bool connecting)
    {
        std::vector<Connection>& list = candidates[static_cast<int>(p)];
        if (list.size() >= kMaxCandidates) {
            Close(list.front(), p, nullptr);
            list.erase(list.begin());
        }
        list.emplace_back();
        Connection& c = list.back();
        c.fd = fd;
        c.connecting = connecting;
        c.lastReceived = now;
        c.openedAt = now;
        c.auth = std::make_unique<LinkAuth>(key, Me(), FreshNonce());
        if (tlsContext && !connecting)
            StartTls(c);
        AppendHello(c.out, c.auth->OwnHello(checksum));
    }

    // The candidate at index i proved the pair key: it becomes the path's
    // connection, ending the one before.
    void Promote(Path p, std::size_t i, uint64_t now)
    {
        std::vector<Connection>& list = candidates[static_cast<int>(p)];
        Connection fresh = std::move(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        Close(p, "the partner connected again");
        conns[static_cast<int>(p)] = std::move(fresh);
        // Frames that came behind the proof are taken at once.
        conns[static_cast<int>(p)].pending = true;
        conns[static_cast<int>(p)].lastReceived = now;
        // The partner is admitted: a refusal after this is a new fault.
        EndRefusalBursts(now, true);
        partnerMet = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            state.OnPathUp(now);
        }
        LOG4CXX_LOG(Logger(), ConnectionLevel(p),
                    "Pair: " << PathName(p) << " up, partner side " << SideName(Partner()) << ", plant checksum "
                             << ChecksumText(checksum));
    }

    void StartTls(Connection& c)
    {
        c.tls = tlsContext->NewSession(c.fd);
        c.handshaking = true;
    }

    // Drives a TLS handshake as far as the socket allows.
    void Handshake(Connection& c, Path p, uint64_t now)
    {
        const auto progress = c.tls->Handshake();
        if (progress == Gateway::Port::Network::TlsSession::Progress::Done) {
            c.handshaking = false;
            lastTlsFault.clear();
            c.lastReceived = now;
            LOG4CXX_DEBUG(Logger(), "Pair: TLS on the " << PathName(p) << ": " << c.tls->Describe());
            Flush(c, p);
        } else if (progress == Gateway::Port::Network::TlsSession::Progress::Failed) {
            const std::string reason = "TLS handshake on the " + std::string(PathName(p)) + " failed: " + c.tls->FailReason();
            // Once per burst of failed handshakes, until one succeeds: how
            // an attempt fails varies with the moment the partner gives up
            // ("Error in the pull function", "... push function"), and each
            // text would otherwise make a line of its own.
            if (lastTlsFault.empty())
                LOG4CXX_WARN(Logger(), "Pair: " << reason);
            else if (reason != lastTlsFault)
                LOG4CXX_DEBUG(Logger(), "Pair: " << reason);
            lastTlsFault = reason;
            Close(c, p, nullptr);
        }
    }

    void Accept(Path p, uint64_t now)
    {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = ::accept4(listeners[static_cast<int>(p)], reinterpret_cast<sockaddr*>(&from), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        if (Theirs(p) != text) {
            ::close(fd);
            CountRefusal(p, Refusal::Address,
                         "Pair: connection from " + std::string(text) + " to the " + PathName(p) +
                             " refused: not the partner's address",
                         now);
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Opened(p, fd, now, false);
    }

    // A refused partner (its hello or its proof): it answered, so where no
    // partner is admitted this side never takes it for gone, but nothing
    // it says counts. While the partner is admitted on a connection that
    // proved the key, what else connects from its address changes nothing.
    void Refuse(Connection& c, Path p, Refusal reason, const std::string& refusal, uint64_t now)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!state.PartnerAdmitted(now))
                state.OnRefusedPartner(now, p);
        }
        CountRefusal(p, reason, "Pair partner refused on the " + std::string(PathName(p)) + ": " + refusal, now);
        // Our own hello goes out before the close, even where the
        // partner's came in the same read as the connection: the
        // partner refuses us in turn and so hears us. A partner that
        // saw only a closed connection would take us for silent and,
        // with its witness answering, act beside us.
        Flush(c, p);
        Close(c, p, nullptr);
    }

    // The frames of a connection before it has proved the pair key: the
    // partner's hello, then its proof.
    void Greet(Connection& c, Path p, const FrameReader::Frame& f, uint64_t now)
    {
        if (!c.auth->HasPartnerHello()) {
            const auto hello = f.type == static_cast<uint8_t>(FrameType::Hello)
                                   ? DecodeHello(f.payload.data(), f.payload.size())
                                   : std::nullopt;
            std::string refusal;
            Refusal reason = Refusal::Hello;
            if (!hello) {
                refusal = "its first frame is no hello";
            } else if (hello->version != kPairVersion) {
                reason = Refusal::Version;
                refusal = "it speaks pair version " + std::to_string(hello->version) + ", this side " +
                          std::to_string(kPairVersion);
            } else if (hello->side != Partner()) {
                reason = Refusal::Side;
                refusal = std::string("it is side ") + SideName(hello->side) + " too";
            } else if (hello->checksum != checksum) {
                reason = Refusal::Plant;
                refusal = "its plant checksum " + ChecksumText(hello->checksum) + " differs from this side's " +
                          ChecksumText(checksum);
            }
            if (!refusal.empty()) {
                Refuse(c, p, reason, refusal, now);
                return;
            }
            c.auth->TakePartnerHello(*hello, checksum);
            c.auth->AppendProof(c.out);
            Flush(c, p);
            return;
        }
        if (!c.auth->TakeProof(f)) {
            Refuse(c, p, Refusal::Key, "it does not prove the pair key (another key-file, or not the partner)", now);
            return;
        }
        c.verified = true;
    }

    void Frame(Connection& c, Path p, FrameReader::Frame f, uint64_t now)
    {
        if (!c.verified) {
            Greet(c, p, f, now);
            return;
        }
        // Every frame after the proof: sealed by the partner on this
        // connection, next in sequence, or the connection ends.
        const SealFault fault = c.auth->Open(f);
        if (fault != SealFault::None) {
            Close(c, p, SealFaultText(fault));
            return;
        }
        if (f.type == static_cast<uint8_t>(FrameType::Report)) {
            const auto report = DecodeReport(f.payload.data(), f.payload.size());
            if (!report) {
                LOG4CXX_WARN(Logger(), "Pair: a report on the " << PathName(p) << " that is none; closed");
                Close(p, nullptr);
                return;
            }
            {
                // Where its log stands, for the handover: a partner told to
                // start its log again holds nothing of ours until a report
                // of its echoes a later one of ours, whatever it reports.
                Report heard = *report;
                if (heard.replicaNext != 0 && c.restartSentAt != 0 && report->echoSentAt <= c.restartSentAt)
                    heard.replicaNext = 1;
                std::shared_ptr<ReplicationLog> log;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    log = replication;
                }
                const std::optional<bool> prefix = JournalIsPrefixOfOurs(log.get(), heard);
                bool latest;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    latest = state.OnReport(now, p, heard);
                    if (latest && prefix)
                        state.SetPartnerJournalIsPrefix(*prefix);
                }
                if (latest)
                    BirthSequence(*report);
            }
            // The partner acts: what this side took of its own while it
            // followed is not the pair's journal. A partner that keeps no
            // journal yet (its configuration has not made it: a box still
            // starting, taking over a side held up on a loaded machine) has
            // served no centre and read no device: nothing it did is newer
            // than what this side holds.
            if (report->role == Role::Active && report->replicaNext != 0) {
                std::shared_ptr<ReplicationLog> log;
                bool active;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    log = replication;
                    active = state.GetRole() == Role::Active;
                    // Heard before this side's journal is made (its
                    // configuration runs after the pair has started): the
                    // journal, read back from the disk, learns it once it
                    // comes.
                    if (!log && !active)
                        partnerActedBeforeLog = true;
                }
                if (log && !active)
                    log->PartnerActs();
            }
            // Where the partner's log stands: the first report says where to
            // send from; one sent after our last records that is behind them
            // means it refused some (they did not follow on): from there again.
            // (Sent after our last records: it echoes a report of ours sent
            // in a later millisecond, since one of the same millisecond may
            // have gone before them.)
            // Only the path the replication goes over judges the partner's
            // log, so one report never starts it again twice.
            if (&c == ReplicationPath() &&
                (!c.sendFrom || (report->replicaNext < *c.sendFrom && c.recordsSentAt > 0 &&
                                 report->echoSentAt > c.recordsSentAt)))
                SendFrom(p, *report, now);
            c.partnerNext = c.restartSentAt == 0 || report->echoSentAt > c.restartSentAt ? report->replicaNext : 1;
            LimitServing();
            return;
        }
        if (f.type == static_cast<uint8_t>(FrameType::Records) || f.type == static_cast<uint8_t>(FrameType::Marks) ||
            f.type == static_cast<uint8_t>(FrameType::Restart))
            TakeReplica(p, f);
    }

    // Whether the partner's journal, as the report gives it, is a prefix of
    // this side's: empty, or its last record is this side's record of that
    // sequence (the digests agree). None: the log cannot tell at once (a
    // store holds it), and the judgement stays as the last report left it.
    static std::optional<bool> JournalIsPrefixOfOurs(ReplicationLog* log, const Report& report)
    {
        if (log == nullptr || report.replicaNext == 0)
            return false;
        const ReplicationLog::End end = log->Tail();
        if (report.replicaNext > end.next)
            return false;
        if (report.replicaNext == 1)
            return true;
        const auto same = [&](const ReplicaRecord& r) {
            return r.sequence == report.replicaNext - 1 && RecordDigest(r) == report.replicaTail;
        };
        if (report.replicaNext == end.next)
            return end.newest && same(*end.newest);
        std::vector<ReplicaRecord> tail;
        const std::optional<std::size_t> read = log->TryRead(report.replicaNext - 1, 1, tail);
        if (!read)
            return std::nullopt;
        return *read > 0 && same(tail[0]);
    }

    // The Sparkplug bdSeq in the partner's latest report: this side's edge
    // node starts from it (or from its own, where that is later) should it
    // become the active side. The report's echo of one of ours says which
    // of our values the partner holds: our node's next session waits for
    // that. A new value of the partner's is echoed at the next step, not a
    // heartbeat later: the partner's session may be waiting for it.
    void BirthSequence(const Report& report)
    {
        if (partnerIncarnation != report.incarnation) {
            partnerIncarnation = report.incarnation;
            partnerBdSeq.reset();
        }
        if (report.bdSeq) {
            Gateway::System::AdoptPartnerBdSeq(*report.bdSeq);
            if (partnerBdSeq != report.bdSeq)
                reportSoon = true;
            partnerBdSeq = report.bdSeq;
        }
        // Of our reports sent in the millisecond it echoes (one on each
        // path), the one with the earlier value; none where the report is
        // no longer known (or it echoes none of ours: a partner started
        // again).
        std::optional<uint64_t> holds;
        bool found = false;
        for (const auto& [sentAt, bdSeq] : bdSeqSent) {
            if (sentAt != report.echoSentAt || report.echoSentAt == 0)
                continue;
            if (!found || (holds && (!bdSeq || Gateway::System::BdSeqAfter(*holds, *bdSeq))))
                holds = bdSeq;
            found = true;
        }
        Gateway::System::PartnerHeardBdSeq(holds);
    }

    // Where to send the partner's log from, by its report. Its log follows
    // on from ours where its newest record is ours (the digests agree);
    // where it is ahead of ours, its records differ, or it lacks records we
    // no longer hold, it starts again (a Restart frame) from the oldest
    // record a road has not confirmed: a side that was active before never
    // keeps events the active lacks.
    void SendFrom(Path p, const Report& report, uint64_t now)
    {
        Connection& c = conns[static_cast<int>(p)];
        // A partner that keeps no log (yet: its journal is made by its
        // configuration) gets nothing: its empty log would later take our
        // records from wherever they were by then.
        if (report.replicaNext == 0) {
            c.sendFrom.reset();
            return;
        }
        // Only an active side (or one that yielded and hands its journal
        // over) with a log of its own takes where to send from, after the
        // checks below: a report taken before (this side still claiming, or
        // its journal not yet made by its configuration) would send from the
        // partner's end unchecked, and the next report would not be looked
        // at again.
        std::shared_ptr<ReplicationLog> log;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state.GetRole() != Role::Active && !state.HandingOver())
                return;
            log = replication;
        }
        const uint64_t from = report.replicaNext;
        if (!log)
            return;
        // Judged from what the log answers at once: while a store holds it
        // (its disk held up), the partner's next report is judged instead.
        const std::optional<uint64_t> backlog = BacklogStart(*log);
        if (!backlog)
            return;
        const uint64_t next = log->NextSequence();
        std::vector<ReplicaRecord> tail;
        if (from > 1 && from <= next && !log->TryRead(from - 1, 1, tail))
            return;
        c.sendFrom = report.replicaNext;
        // A log that holds nothing (new, or started again) may start
        // anywhere: it takes the backlog the roads still need.
        if (from == 1) {
            c.sendFrom = *backlog;
            if (!c.replicationLogged)
                LOG4CXX_LOG(Logger(), ConnectionLevel(p),
                            "Pair: the journal goes to side " << SideName(Partner()) << " from record "
                                                              << std::max<uint64_t>(*c.sendFrom, 1));
            c.replicationLogged = true;
            return;
        }
        std::string why;
        if (from > next) {
            why = "it is ahead of this side's (next " + std::to_string(from) + ", here " + std::to_string(next) + ")";
        } else if (from > 1) {
            if (tail.empty())
                why = "it holds records this side no longer holds";
            else if (tail[0].sequence == from - 1 && RecordDigest(tail[0]) != report.replicaTail)
                why = "its record " + std::to_string(from - 1) + " differs from this side's";
            else if (tail[0].sequence > from)
                why = "it lacks records " + std::to_string(from) + " to " + std::to_string(tail[0].sequence - 1) +
                      " this side no longer holds";
        }
        if (why.empty()) {
            if (!c.replicationLogged)
                LOG4CXX_LOG(Logger(), ConnectionLevel(p),
                            "Pair: the journal goes to side " << SideName(Partner()) << " from record " << from);
            c.replicationLogged = true;
            return;
        }
        c.replicationLogged = true;
        const uint64_t start = *backlog;
        LOG4CXX_WARN(Logger(), "Pair: the partner's journal is not this side's: "
                                   << why << "; it starts again from this side's record "
                                   << std::max<uint64_t>(start, 1));
        const std::size_t at = c.out.size();
        AppendRestart(c.out);
        c.auth->Seal(c.out, at);
        c.sendFrom = start;
        c.recordsSentAt = now;
        c.restartSentAt = now;
        c.marksSent.reset();
        Flush(p);
    }

    // Where a partner's log that holds nothing (new, or started again)
    // begins: at the oldest record a road has not confirmed. What every road
    // has confirmed no centre needs again, and the centres get only what the
    // standby holds: a copy from this side's first record would hold them
    // back for as long as it runs (seconds for a long journal on a loaded
    // machine), and a takeover meanwhile would drop all they were held back
    // from. 0: from the first held (no roads). None: the log is busy.
    static std::optional<uint64_t> BacklogStart(const ReplicationLog& log)
    {
        const std::optional<std::vector<ReplicaMark>> marks = log.TryMarks();
        if (!marks)
            return std::nullopt;
        uint64_t start = 0;
        for (const ReplicaMark& m : *marks)
            start = start == 0 ? m.mark : std::min(start, m.mark);
        return start;
    }

    // One frame of the active's for the standby's log.
    struct ReplicaWork {
        std::shared_ptr<ReplicationLog> log;
        Path path = Path::Link;
        FrameType type = FrameType::Records;
        std::vector<ReplicaRecord> records;
        std::vector<ReplicaMark> marks;
    };

    // The active's records and marks, at the standby: decoded here, and
    // handed in the order they came to the thread that gives them to the log
    // (Apply). A store of this side's that its disk holds up with the log's
    // lock held then holds up that thread only, never the heartbeat.
    void TakeReplica(Path p, const FrameReader::Frame& f)
    {
        std::shared_ptr<ReplicationLog> log;
        bool active;
        {
            std::lock_guard<std::mutex> lock(mutex);
            log = replication;
            active = state.GetRole() == Role::Active;
        }
        if (!log || active)
            return;
        ReplicaWork work;
        work.log = std::move(log);
        work.path = p;
        work.type = static_cast<FrameType>(f.type);
        if (work.type == FrameType::Marks) {
            auto marks = DecodeMarks(f.payload.data(), f.payload.size());
            if (!marks) {
                LOG4CXX_WARN(Logger(), "Pair: marks on the " << PathName(p) << " that are none; closed");
                Close(p, nullptr);
                return;
            }
            work.marks = std::move(*marks);
        } else if (work.type == FrameType::Records) {
            auto records = DecodeRecords(f.payload.data(), f.payload.size());
            if (!records) {
                LOG4CXX_WARN(Logger(), "Pair: records on the " << PathName(p) << " that are none; closed");
                Close(p, nullptr);
                return;
            }
            work.records = std::move(*records);
        }
        {
            std::lock_guard<std::mutex> lock(applyMutex);
            if (work.type == FrameType::Restart) {
                queuedEnd = 0;
            } else if (work.type == FrameType::Records && !work.records.empty()) {
                // The active sends again from where this side's reports say
                // the log ends; what of it still waits for the log is handed
                // over once (what waits ends where a frame of the active's
                // ended, never inside a group).
                std::vector<ReplicaRecord>& records = work.records;
                if (queuedEnd != 0) {
                    std::size_t sent = 0;
                    while (sent < records.size() && records[sent].sequence < queuedEnd)
                        ++sent;
                    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(sent));
                    if (records.empty())
                        return;
                }
                if (queuedRecords + records.size() > kMaxQueuedRecords) {
                    if (!queueFullLogged)
                        LOG4CXX_WARN(Logger(), "Pair: " << queuedRecords
                                                        << " of the active's records wait for this side's journal "
                                                           "(its disk holds it up): further records are taken "
                                                           "again once it has them");
                    queueFullLogged = true;
                    return;
                }
                queuedEnd = records.back().sequence + 1;
                queuedRecords += records.size();
            }
            applyQueue.push_back(std::move(work));
        }
        applyChanged.notify_all();
    }

    // The thread that gives the active's records, marks and starts anew to
    // the standby's log, in the order they came, until the service stops
    // (what came before the stop is given first).
    void Apply()
    {
        std::unique_lock<std::mutex> lock(applyMutex);
        for (;;) {
            applyChanged.wait(lock, [&] { return applyStop || !applyQueue.empty(); });
            if (applyQueue.empty())
                return;
            ReplicaWork work = std::move(applyQueue.front());
            applyQueue.pop_front();
            applying = true;
            lock.unlock();
            ApplyReplica(work);
            lock.lock();
            applying = false;
            queuedRecords -= std::min(queuedRecords, work.records.size());
            if (applyQueue.empty()) {
                queuedEnd = 0;
                queueFullLogged = false;
            }
            applyChanged.notify_all();
        }
    }

    void ApplyReplica(const ReplicaWork& work)
    {
        ReplicationLog& log = *work.log;
        if (work.type == FrameType::Restart) {
            const uint64_t next = log.NextSequence();
            if (log.Restart())
                LOG4CXX_WARN(Logger(), "Pair: this side's journal (next " << next
                                           << ") is not the active's: emptied, taken again from the active");
            gapLogged = false;
            return;
        }
        if (work.type == FrameType::Marks) {
            for (const ReplicaMark& m : work.marks)
                log.SetMark(m);
            return;
        }
        // The frame's records are taken as one: the active never sends a
        // part of a group (one value stored into several objects), and the
        // log writes them so that a kill of this side keeps all or none.
        // Records the log holds already (sent again: the active heard a
        // report of this side's sent while they still waited here) are
        // passed over where the frame holds the log's newest record as the
        // log holds it (the digests agree): the rest follows on.
        std::vector<ReplicaRecord> rest;
        const std::size_t held = HeldAlready(log, work.records);
        if (held > 0)
            rest.assign(work.records.begin() + static_cast<std::ptrdiff_t>(held), work.records.end());
        const std::vector<ReplicaRecord>& records = held > 0 ? rest : work.records;
        const std::size_t taken = records.empty() ? 0 : log.AppendReplicas(records);
        if (taken > 0)
            gapLogged = false;
        if (taken < records.size()) {
            if (!gapLogged)
                LOG4CXX_WARN(Logger(), "Pair: replicated record " << records[taken].sequence
                                                                  << " does not follow this side's journal "
                                                                  << "(next " << log.NextSequence()
                                                                  << "): asked again from there");
            gapLogged = true;
        }
        // Where this log stands goes back at once (the pair thread's next
        // pass): the active's centres wait for it.
        appliedOn.fetch_or(static_cast<uint8_t>(1u << static_cast<int>(work.path)));
        Wake();
    }

    // How many of the frame's first records the log holds already: those up
    // to the log's newest, where the frame holds it with the same digest.
    // (The applier's own: it may wait for the log.)
    static std::size_t HeldAlready(const ReplicationLog& log, const std::vector<ReplicaRecord>& records)
    {
        const uint64_t next = log.NextSequence();
        std::vector<ReplicaRecord> newest;
        if (records.empty() || records.front().sequence >= next || next < 2 || log.Read(next - 1, 1, newest) == 0 ||
            newest.front().sequence != next - 1)
            return 0;
        for (std::size_t i = 0; i < records.size() && records[i].sequence < next; ++i)
            if (records[i].sequence == next - 1)
                return RecordDigest(records[i]) == RecordDigest(newest.front()) ? i + 1 : 0;
        return 0;
    }

    // Waits until the standby's log has taken everything the active sent
    // that came before (a side about to act serves what it holds).
    void DrainReplicas()
    {
        std::unique_lock<std::mutex> lock(applyMutex);
        applyChanged.wait(lock, [&] { return applyQueue.empty() && !applying; });
    }

    // The active's centres get only what the standby's log holds: no event
    // reaches a centre before the standby has it, so a switchover loses none
    // a centre saw. Without a partner that takes the records (none heard, or
    // it keeps no log), nothing is held back. A partner heard on a path whose
    // report has not yet said where its log stands (the path it is heard on
    // has just changed: the pair link lost or made again, or this side has
    // just become active) holds the centres where they are until that report
    // comes: the partner still takes the records, only its position is not
    // known yet.
    void LimitServing()
    {
        std::shared_ptr<ReplicationLog> log;
        bool active;
        {
            std::lock_guard<std::mutex> lock(mutex);
            log = replication;
            active = state.GetRole() == Role::Active;
        }
        const Connection* c = ReplicationPath();
        // What the standby's journal lacks, for the monitoring document.
        replicationLag = log && active && c != nullptr && c->partnerNext && *c->partnerNext > 0
                             ? static_cast<int64_t>(log->NextSequence() - std::min(log->NextSequence(), *c->partnerNext))
                             : -1;
        if (!log)
            return;
        uint64_t limit = UINT64_MAX;
        if (active && c != nullptr && !(c->partnerNext && *c->partnerNext == 0)) {
            if (c->sendFrom && c->partnerNext)
                limit = *c->partnerNext;
            else
                limit = std::min(log == servedLog ? servedLimit : UINT64_MAX, log->NextSequence());
        }
        if (limit != servedLimit || log != servedLog) {
            servedLimit = limit;
            servedLog = log;
            log->SetServeLimit(limit);
        }
    }

    // The connection the replication goes over: the pair link, else the
    // station path; none when neither is up.
    Connection* ReplicationPath()
    {
        for (Connection& c : conns)
            if (c.fd >= 0 && c.verified)
                return &c;
        return nullptr;
    }

    // The active side sends what the standby's log lacks, and the marks when
    // they changed, on the pair link (else the station path); at most 32 KiB
    // wait in a connection, so a long catch-up goes as fast as the partner
    // takes it. A side that yielded goes on sending until the partner holds
    // its whole log: only then does it acknowledge the partner's claim.
    void Replicate(uint64_t now)
    {
        logBusy = false;
        std::shared_ptr<ReplicationLog> log;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state.GetRole() != Role::Active && !state.HandingOver())
                return;
            log = replication;
        }
        if (!log)
            return;
        Connection* path = ReplicationPath();
        if (path == nullptr || !path->sendFrom)
            return;
        Connection& c = *path;
        const Path p = &c == &conns[0] ? Path::Link : Path::Station;
        // The marks go ahead of the records as well as after them: a
        // standby that is still taking a long backlog (it joined, or its
        // journal starts again) knows from the start what the centres have
        // confirmed. Were the active to die before the backlog is through,
        // the standby serves on from those marks, never again from its first
        // record.
        // A log a store holds (its disk held up) is read again a moment
        // later (logBusy), never waited for.
        const auto sendMarks = [&] {
            std::optional<std::vector<ReplicaMark>> read = log->TryMarks();
            if (!read) {
                logBusy = true;
                return;
            }
            std::vector<ReplicaMark>& marks = *read;
            if (c.marksSent && *c.marksSent == marks)
                return;
            for (std::size_t i = 0; i < marks.size(); i += kMaxMarksPerFrame) {
                const std::size_t at = c.out.size();
                AppendMarks(c.out, std::vector<ReplicaMark>(marks.begin() + static_cast<std::ptrdiff_t>(i),
                                                            marks.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(marks.size(), i + kMaxMarksPerFrame))));
                c.auth->Seal(c.out, at);
            }
            c.marksSent = std::move(marks);
            Flush(p);
        };
        sendMarks();
        while (!logBusy && c.fd >= 0 && c.out.size() < 32768) {
            std::vector<ReplicaRecord> records;
            const std::optional<std::size_t> read = log->TryRead(*c.sendFrom, kMaxRecordsPerFrame, records);
            if (!read)
                logBusy = true;
            if (!read || *read == 0)
                break;
            const std::size_t at = c.out.size();
            const std::size_t put = AppendRecords(c.out, records);
            c.auth->Seal(c.out, at);
            c.sendFrom = records[put - 1].sequence + 1;
            c.recordsSentAt = now;
            Flush(p);
        }
        if (c.fd < 0 || logBusy)
            return;
        sendMarks();
    }

    // Takes what the partner sent, for one slice of this thread's time at
    // most: a partner that sends as fast as this side takes its frames (a
    // backlog to a standby slowed by its disk or a loaded machine) never
    // keeps the thread from its other path, its silence checks and its
    // step. What is left waits (pending) for the next pass.
    void Receive(Connection& c, Path p, uint64_t now)
    {
        const bool candidate = &c != &conns[static_cast<int>(p)];
        const uint64_t sliceEnd = NowMs() + kReceiveSliceMs;
        c.pending = false;
        uint8_t buffer[4096];
        for (;;) {
            while (c.fd >= 0) {
                auto f = c.reader.Next();
                if (!f)
                    break;
                Frame(c, p, std::move(*f), now);
                // A candidate that has proved the key becomes the path's
                // (Promote): what follows is the path's to take.
                if (candidate && c.fd >= 0 && c.verified) {
                    c.pending = true;
                    return;
                }
                if (c.fd >= 0 && NowMs() >= sliceEnd) {
                    c.pending = true;
                    return;
                }
            }
            if (c.fd >= 0 && !c.reader.Fault().empty()) {
                if (!candidate)
                    LOG4CXX_WARN(Logger(), "Pair: " << c.reader.Fault() << " on the " << PathName(p) << "; closed");
                Close(c, p, nullptr);
            }
            if (c.fd < 0)
                return;
            ssize_t n;
            if (c.tls) {
                const long got = c.tls->Receive(buffer, sizeof buffer);
                if (got == Gateway::Port::Network::TlsSession::Again)
                    return;
                if (got == Gateway::Port::Network::TlsSession::Error) {
                    Close(c, p, ("TLS: " + c.tls->FailReason()).c_str());
                    return;
                }
                n = got;
            } else {
                n = ::recv(c.fd, buffer, sizeof buffer, 0);
            }
            if (n > 0) {
                c.lastReceived = now;
                c.reader.Push(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                Close(c, p, "the partner closed it");
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Close(c, p, std::strerror(errno));
            return;
        }
    }

    void Flush(Path p) { Flush(conns[static_cast<int>(p)], p); }

    void Flush(Connection& c, Path p)
    {
        while (c.fd >= 0 && !c.connecting && !c.handshaking && !c.out.empty()) {
            if (c.tls) {
                const long n = c.tls->Send(c.out.data(), c.out.size());
                if (n > 0) {
                    c.out.erase(c.out.begin(), c.out.begin() + n);
                    continue;
                }
                if (n == Gateway::Port::Network::TlsSession::Error)
                    Close(c, p, ("TLS: " + c.tls->FailReason()).c_str());
                break;
            }
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(c.out.begin(), c.out.begin() + n);
            } else {
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    Close(c, p, std::strerror(errno));
                break;
            }
        }
        // A partner that takes nothing: what waits is stale anyway.
        if (c.fd >= 0 && c.out.size() > (1u << 20))
            Close(c, p, "the partner takes no bytes");
    }

    void SendReports(uint64_t now)
    {
        for (Path p : {Path::Link, Path::Station})
            SendReport(p, now);
        nextBeat = now + settings.heartbeatMs;
    }

    void SendReport(Path p, uint64_t now)
    {
        {
            Connection& c = conns[static_cast<int>(p)];
            if (c.fd < 0 || !c.verified)
                return;
            Report r;
            std::shared_ptr<ReplicationLog> log;
            {
                std::lock_guard<std::mutex> lock(mutex);
                r = state.MakeReport(now);
                log = replication;
            }
            r.bdSeq = Gateway::System::NextBdSeq();
            bdSeqSent.emplace_back(r.sentAt, r.bdSeq);
            if (bdSeqSent.size() > 64)
                bdSeqSent.pop_front();
            // Where the log ends, as it answers at once: a store the disk
            // holds up never holds up the heartbeat.
            if (log) {
                const ReplicationLog::End end = log->Tail();
                r.replicaNext = end.next;
                if (end.next > 1 && end.newest && end.newest->sequence == end.next - 1)
                    r.replicaTail = RecordDigest(*end.newest);
            }
            const std::size_t at = c.out.size();
            AppendReport(c.out, r);
            c.auth->Seal(c.out, at);
            Flush(p);
        }
    }

    // Waits up to timeoutMs for the sockets (0: only what is there now) and
    // takes what they have: connections, frames, the witness's answer. What
    // arrives is stamped with `at` where given (a time already taken, so no
    // judgement at that time misses it), else with the time after the wait.
    void PollSockets(int timeoutMs, std::optional<uint64_t> at)
    {
        std::vector<pollfd> fds;
        // kind (0 listener, 1 connection, 2 probe, 3 candidate, 4 wake), path
        std::vector<std::pair<int, int>> what;
        const auto wants = [](const Connection& c) {
            const bool wantsWrite = c.tls ? c.tls->WantsWrite() || (!c.handshaking && !c.out.empty()) : !c.out.empty();
            return static_cast<short>(c.connecting ? POLLOUT : POLLIN | (wantsWrite ? POLLOUT : 0));
        };
        for (int i = 0; i < 2; ++i) {
            if (listeners[i] >= 0) {
                fds.push_back({listeners[i], POLLIN, 0});
                what.emplace_back(0, i);
            }
            const Connection& c = conns[i];
            if (c.fd >= 0) {
                fds.push_back({c.fd, wants(c), 0});
                what.emplace_back(1, i);
            }
            for (const Connection& candidate : candidates[i]) {
                fds.push_back({candidate.fd, wants(candidate), 0});
                what.emplace_back(3, i);
            }
        }
        // The witness's answer is taken as it comes: it renews an active
        // side's lease (the gateway acts only on the lease a step has
        // handed it), so it is not left for the next pass.
        if (probe >= 0) {
            fds.push_back({probe, POLLOUT, 0});
            what.emplace_back(2, 0);
        }
        fds.push_back({wakeFd, POLLIN, 0});
        what.emplace_back(4, 0);
        // Input left by the last pass is taken now, without waiting.
        bool pending = false;
        for (int i = 0; i < 2; ++i) {
            pending = pending || (conns[i].fd >= 0 && conns[i].pending);
            for (const Connection& candidate : candidates[i])
                pending = pending || candidate.pending;
        }
        ::poll(fds.data(), fds.size(), pending ? 0 : timeoutMs);
        const uint64_t after = at ? *at : NowMs();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const Path p = static_cast<Path>(what[i].second);
            if (what[i].first == 3) {
                // Found again by its descriptor: the list may have changed.
                std::vector<Connection>& list = candidates[what[i].second];
                for (std::size_t k = 0; k < list.size(); ++k) {
                    if (list[k].fd != fds[i].fd)
                        continue;
                    if (fds[i].revents != 0 || list[k].pending)
                        Serve(list[k], p, fds[i].revents, after);
                    if (list[k].fd < 0)
                        list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
                    else if (list[k].verified)
                        Promote(p, k, after);
                    break;
                }
                continue;
            }
            if (fds[i].revents == 0 && !(what[i].first == 1 && conns[what[i].second].pending))
                continue;
            if (what[i].first == 4) {
                uint64_t count;
                [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
            } else if (what[i].first == 0) {
                Accept(p, after);
            } else if (what[i].first == 2) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &size);
                ::close(probe);
                probe = -1;
                std::lock_guard<std::mutex> lock(mutex);
                state.OnWitness(probeStart, error == 0);
            } else {
                Connection& c = conns[what[i].second];
                if (c.fd != fds[i].fd)
                    continue;
                Serve(c, p, fds[i].revents, after);
            }
        }
    }

    // What the socket of a connection (or candidate) has for this side.
    void Serve(Connection& c, Path p, short revents, uint64_t after)
    {
        if (c.connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                Close(c, p, nullptr);
                return;
            }
            c.connecting = false;
            c.lastReceived = after;
            if (tlsContext)
                StartTls(c);
        }
        if (c.handshaking) {
            Handshake(c, p, after);
            return;
        }
        if ((revents & (POLLIN | POLLHUP | POLLERR)) || c.pending || (c.tls && c.tls->HasPending()))
            Receive(c, p, after);
        Flush(c, p);
    }

    void Run()
    {
        while (!stop) {
            const uint64_t now = NowMs();
            // Everything the partner and the witness sent until now is taken
            // in before anything is judged at now: a thread held up (by the
            // scheduler, by a hook) finds the reports that arrived meanwhile
            // waiting, and never takes a partner for silent, closes its paths
            // or takes over on silence that is only its own absence.
            PollSockets(0, now);
            // Side a makes each missing path once a heartbeat.
            if (Me() == Side::A && now >= nextConnect) {
                nextConnect = now + settings.heartbeatMs;
                for (Path p : {Path::Link, Path::Station}) {
                    if (!HasPath(p) || conns[static_cast<int>(p)].fd >= 0 || !candidates[static_cast<int>(p)].empty())
                        continue;
                    const int fd = StartConnect(Own(p), Address(Theirs(p), settings.port[Index(Partner())]));
                    if (fd >= 0)
                        Opened(p, fd, now, true);
                }
            }
            // The witness, once a heartbeat, from the station address.
            if (!settings.witness.empty() && probe < 0 && now >= nextProbe) {
                nextProbe = now + settings.heartbeatMs;
                const auto colon = settings.witness.rfind(':');
                probe = StartConnect(settings.station[Index(Me())].empty() ? std::string("0.0.0.0")
                                                                          : settings.station[Index(Me())],
                                     Address(settings.witness.substr(0, colon),
                                             static_cast<uint16_t>(std::stoul(settings.witness.substr(colon + 1)))));
                probeStart = now;
                if (probe < 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    state.OnWitness(now, false);
                }
            }
            if (probe >= 0 && now - probeStart >= settings.heartbeatMs) {
                ::close(probe);
                probe = -1;
                std::lock_guard<std::mutex> lock(mutex);
                state.OnWitness(probeStart, false);
            }
            // A connection that has not proved the pair key within dead-ms
            // ends.
            for (Path p : {Path::Link, Path::Station}) {
                std::vector<Connection>& list = candidates[static_cast<int>(p)];
                for (std::size_t k = 0; k < list.size();) {
                    if (now - list[k].openedAt < settings.deadMs) {
                        ++k;
                        continue;
                    }
                    LOG4CXX_DEBUG(Logger(), "Pair: a connection on the " << PathName(p)
                                                                         << " that proved no key within dead-ms: closed");
                    Close(list[k], p, nullptr);
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
                }
            }
            // A path silent for dead-ms is made again; one whose input waits
            // to be taken is not silent, only faster than this side.
            for (Path p : {Path::Link, Path::Station})
                if (conns[static_cast<int>(p)].fd >= 0 && !conns[static_cast<int>(p)].pending &&
                    now - conns[static_cast<int>(p)].lastReceived >= settings.deadMs)
                    Close(p, ("silent for " + std::to_string(now - conns[static_cast<int>(p)].lastReceived) + " ms").c_str());

            // The step goes before the heartbeat: a report says the role this
            // side has stepped to at now. A side whose process was frozen
            // while it acted wakes with paths the partner made again waiting
            // (taken by the poll above); a report sent before its first step
            // would still say it is active, and the side that took over
            // meanwhile would yield to it.
            {
                // New records of the log wake the thread again only once
                // the spacing has passed since the last such pass; every
                // pass sends what the log holds (Replicate below).
                if (logChanged && now >= logPassAt + kLogWakeSpacingMs) {
                    logChanged = false;
                    logPassAt = now;
                }
                const uint8_t faults = hooks.faults ? hooks.faults() : 0;
                bool changed;
                bool acknowledged;
                Role role;
                std::string reason;
                uint64_t until;
                bool handingOver;
                std::optional<PairState::Lapse> lapse;
                std::optional<uint64_t> stopSince;
                std::optional<uint64_t> refusedForce;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    stopSince = stoppingSince;
                    // A side being stopped ranks below any other until it
                    // ends: the voter at both sides chooses the partner, and
                    // never this side again.
                    state.SetFaults(static_cast<uint8_t>(faults | (stopping ? Stopping : 0)));
                    state.SetJournalEnd(replication ? replication->NextSequence() : 0);
                    const uint32_t heldOffFor = state.AckClaimId();
                    // Away, or started (again) with a journal of an earlier
                    // run while the partner was alive: a partner met since
                    // the start that has not yet heard this side may have
                    // taken over while this side was down, and served
                    // newer values than those records.
                    const bool away = state.PartnerMayHaveSupersededOwnRecords(partnerMet);
                    changed = state.Step(now);
                    // A claim this side now holds off for is acknowledged at
                    // once, not at the next heartbeat: the claiming side
                    // becomes active as soon as it hears it.
                    acknowledged = state.AckClaimId() != 0 && state.AckClaimId() != heldOffFor;
                    role = state.GetRole();
                    reason = state.LastReason();
                    until = state.LeaseUntil();
                    handingOver = state.HandingOver();
                    lapse = state.TakeHandoverLapse();
                    refusedForce = state.TakeRefusedForceSeq();
                    Gateway::System::SetPartnerListening(state.PartnerAdmitted(now));
                    Gateway::System::SetPartnerUnheard(state.PartnerMayHaveActedUnheard());
                    // The log stops following before the lease lets the
                    // gateway act, so no event it takes is dropped.
                    // A side back from an absence (its process frozen or held
                    // up) that acts before it has heard what the partner did
                    // meanwhile takes it that the partner acted: the partner
                    // may have taken over and served newer values than the
                    // records this side took before it went away.
                    if (changed && replication && role == Role::Active && away)
                        replication->PartnerActs();
                    // A side about to act first has its log take what the
                    // active sent it before (the log's thread may still hold
                    // some), then stop following, before anyone sees it act.
                    if (changed && replication && role == Role::Active)
                        DrainReplicas();
                    if (changed && replication)
                        replication->SetFollowing(role != Role::Active);
                    if (changed && role == Role::Active)
                        partnerActedBeforeLog = false;
                }
                // A new role: where the partner's log stands is learnt
                // (and checked) again from its next report. A side that
                // yielded and hands its log over sends on from where it was.
                if (changed && !handingOver)
                    for (Connection& c : conns) {
                        c.sendFrom.reset();
                        c.marksSent.reset();
                        c.recordsSentAt = 0;
                    }
                LimitServing();
                if (hooks.lease)
                    hooks.lease(until);
                Replicate(now);
                if (refusedForce && !forceSeqRefusalLogged) {
                    forceSeqRefusalLogged = true;
                    LOG4CXX_WARN(Logger(), "Pair: side " << SideName(Partner()) << " reports the force order number "
                                                         << *refusedForce << ", beyond any a pair reaches: not taken");
                }
                if (lapse)
                    LOG4CXX_WARN(Logger(), "Pair: side " << SideName(Partner()) << "'s claim acknowledged after "
                                                         << lapse->waitedMs << " ms though its journal lacks records "
                                                         << lapse->from << " to " << lapse->to - 1
                                                         << " of this side's: they are dropped");
                if (changed) {
                    ++roleChanges;
                    LOG4CXX_INFO(Logger(), "Pair: side " << SideName(Me()) << " is " << RoleName(role) << ": " << reason);
                    if (hooks.roleChanged)
                        hooks.roleChanged(role, reason);
                }
                // The edge node took a bdSeq for its next session: the
                // partner hears of it at once (the session waits for that).
                const bool bdSeqChanged = Gateway::System::TakeBdSeqChanged();
                if (changed || acknowledged || reportSoon.exchange(false) || bdSeqChanged)
                    SendReports(now);
                if (stopSince)
                    JudgeStopHandover(now, *stopSince);
            }
            // A pass awake anyway (the partner's reports came, new records)
            // sends this side's reports when they are due within a quarter
            // of a heartbeat: the two sides' reports then fall into the same
            // wake-ups, and a side wakes about once a heartbeat instead of
            // once for the partner's reports and again for its own. Reports
            // only ever go earlier, never later than a heartbeat apart.
            // The standby's log took the active's records: where it stands
            // goes back at once on the path they came by.
            const uint8_t applied = appliedOn.exchange(0);
            for (Path p : {Path::Link, Path::Station})
                if (applied & (1u << static_cast<int>(p)))
                    SendReport(p, now);
            if (now + settings.heartbeatMs / 4 >= nextBeat)
                SendReports(now);

            EndQuietBursts(now);
            EndRefusalBursts(now);

            if (hooks.waiting)
                hooks.waiting();
            PollSockets(WaitMs(now), std::nullopt);
            if (hooks.waited)
                hooks.waited();
        }
        CloseAll();
        // A burst still open at the stop is counted now.
        EndQuietBursts(NowMs(), true);
        EndRefusalBursts(NowMs(), true);
    }

    // How long the thread may sleep after a pass at now: until the next
    // heartbeat, connection attempt or witness probe, until a connection
    // or a candidate would be silent for dead-ms, until the state machine's
    // next judgement (PairState::NextDeadline), and, while new records of
    // the log wait for the spacing, until it has passed; at least 1 ms, at
    // most a heartbeat (the state machine steps more often than every
    // dead-ms). Sockets and Wake() end the sleep sooner.
    int WaitMs(uint64_t now)
    {
        uint64_t next = nextBeat;
        const auto at = [&](uint64_t t) { next = std::min(next, t); };
        for (Path p : {Path::Link, Path::Station}) {
            const Connection& c = conns[static_cast<int>(p)];
            if (c.fd >= 0)
                at(c.lastReceived + settings.deadMs);
            for (const Connection& candidate : candidates[static_cast<int>(p)])
                at(candidate.openedAt + settings.deadMs);
            if (Me() == Side::A && HasPath(p) && c.fd < 0 && candidates[static_cast<int>(p)].empty())
                at(nextConnect);
        }
        if (!settings.witness.empty())
            at(probe >= 0 ? probeStart + settings.heartbeatMs : nextProbe);
        if (logChanged)
            at(logPassAt + kLogWakeSpacingMs);
        if (logBusy)
            at(now + kLogBusyRetryMs);
        at(NextRefusalLine());
        {
            std::lock_guard<std::mutex> lock(mutex);
            at(state.NextDeadline(now));
            // A stop's handover is judged as before, every 10 ms.
            if (stoppingSince)
                at(now + 10);
        }
        return static_cast<int>(std::clamp<uint64_t>(next > now ? next - now : 0, 1, settings.heartbeatMs));
    }

    // A stop waits for the partner to take the work over (HandOverBeforeStop):
    // ends the wait once the partner is active, heard no more or being
    // stopped too, or at the bound, and lets the stop go on.
    void JudgeStopHandover(uint64_t now, uint64_t since)
    {
        // The stop's start was read by the stopping thread, possibly after
        // this pass read its time: a wait not yet begun, not one below zero.
        const uint64_t waited = now > since ? now - since : 0;
        std::string outcome;
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const Report* partner = state.AdmittedPartner(now);
            if (partner == nullptr)
                outcome = "side " + std::string(SideName(Partner())) + " is heard no more after " +
                          std::to_string(waited) + " ms: the stop goes on";
            else if (state.GetRole() != Role::Active && partner->role == Role::Active)
                taken = true;
            else if (partner->faults & Stopping)
                outcome = "side " + std::string(SideName(Partner())) + " is being stopped too (after " +
                          std::to_string(waited) + " ms): the stop goes on";
            else if (waited >= StopBoundMs() && !ClaimStillDue(now, since))
                outcome = "side " + std::string(SideName(Partner())) + " has not taken the work over within " +
                          std::to_string(waited) + " ms: the stop goes on without it";
            else
                return;
            stoppingSince.reset();
        }
        if (taken)
            LOG4CXX_INFO(Logger(), "Pair: stopping: side " << SideName(Partner()) << " took the work over in " << waited
                                                            << " ms; the stop goes on");
        else
            LOG4CXX_WARN(Logger(), "Pair: stopping: " << outcome);
        std::lock_guard<std::mutex> hold(stopMutex);
        std::function<void()> then;
        then.swap(stopThen);
        if (then)
            then();
    }

    uint32_t StopBoundMs() const { return state.HandoverMs() + 500; }

    // A partner whose claim came late (it was slow to hear of the stop) has
    // the journal handover's whole time from its claim, and the bound's
    // 500 ms on top to become active once acknowledged: a stop that went on
    // at the bound from the signal would cut off the copy of the journal
    // that the claim waits for, and the partner would take over on silence
    // without those records. The wait stays bounded: only a claim seen
    // before the bound from the signal extends it (guarded by mutex).
    bool ClaimStillDue(uint64_t now, uint64_t since) const
    {
        const std::optional<uint64_t> claim = state.LastHandoverClaim();
        return claim && *claim >= since && now < *claim + StopBoundMs();
    }

    PairSettings settings;
    uint64_t checksum;
    PairHooks hooks;
    mutable std::mutex mutex;  // guards state
    PairState state;
    std::atomic<bool> stop{false};
    // The gateway is being stopped (guarded by mutex): its reports carry
    // the fault Stopping from then on.
    bool stopping = false;
    // Since when the gateway's stop waits for the partner to take the work
    // over (guarded by mutex); what lets the stop go on then (guarded by
    // stopMutex, which is held while it is called: once cancelled, it is
    // never called).
    std::optional<uint64_t> stoppingSince;
    std::mutex stopMutex;
    std::function<void()> stopThen;
    // An operator's force changed: the partner hears of it with the next
    // step's reports, not a heartbeat later.
    std::atomic<bool> reportSoon{false};
    std::thread thread;
    int listeners[2] = {-1, -1};
    Connection conns[2];
    // Each path's connections that have not yet proved the pair key.
    std::vector<Connection> candidates[2];
    // The pair key (PairSettings::keyFile), read at the start.
    std::string key;
    bool forceSeqRefusalLogged = false;
    int probe = -1;
    uint64_t probeStart = 0;
    uint64_t nextConnect = 0, nextProbe = 0, nextBeat = 0;
    // Wakes the thread's wait (Wake); made with the service.
    int wakeFd = -1;
    // The log changed since the last pass that looked (LogChanged), and when
    // that pass was.
    std::atomic<bool> logChanged{false};
    uint64_t logPassAt = 0;
    // Refused connections by path and reason since the start (any thread
    // reads them), and each one's burst of lines (the pair thread's own).
    std::atomic<uint64_t> refusals[2][kRefusals] = {};
    struct RefusalBurst {
        bool open = false;
        uint64_t lineAt = 0;  // its latest line
        uint64_t more = 0;    // refusals since that line
        std::string line;     // the latest refusal's line
    };
    RefusalBurst refusalBursts[2][kRefusals];
    std::unique_ptr<Gateway::Port::Network::TlsContext> tlsContext;
    std::string lastTlsFault;
    std::shared_ptr<ReplicationLog> replication;  // guarded by mutex
    // The partner reported itself active while this side had no log and
    // was not active (guarded by mutex); told to the log when it comes.
    bool partnerActedBeforeLog = false;
    // A connection of the partner has proved the pair key since this side
    // started (the pair thread's own): the partner was alive while this
    // side was not.
    bool partnerMet = false;
    // The serve limit as last set, and on which log (the pair thread's own).
    uint64_t servedLimit = UINT64_MAX;
    std::shared_ptr<ReplicationLog> servedLog;
    // The last pass found the log busy (the pair thread's own).
    bool logBusy = false;
    // The active's frames that wait for the standby's log, and the thread
    // that gives them to it (Apply), guarded by applyMutex: whether it holds
    // one now, where the records handed over end (0: none waits), how many
    // (ReplicaWork above).
    std::mutex applyMutex;
    std::condition_variable applyChanged;
    std::deque<ReplicaWork> applyQueue;
    bool applying = false;
    bool applyStop = false;
    uint64_t queuedEnd = 0;
    std::size_t queuedRecords = 0;
    bool queueFullLogged = false;
    std::thread applier;
    // Paths whose records the log took since the last pass (a bit each).
    std::atomic<uint8_t> appliedOn{0};
    bool gapLogged = false;  // the applier's own
    // The losses of each path's current burst (the pair thread's own).
    struct LossBurst {
        bool open = false;
        uint64_t firstAt = 0;  // its first loss
        uint64_t lastAt = 0;   // its latest loss
        uint64_t more = 0;     // its losses after the first (logged as DEBUG)
    };
    LossBurst bursts[2];
    // For the monitoring document (any thread): each path's losses and the
    // role changes since the start, and what the standby's journal lacks
    // while active (-1: not known, or not active).
    std::atomic<uint64_t> losses[2] = {{0}, {0}};
    std::atomic<uint64_t> roleChanges{0};
    std::atomic<int64_t> replicationLag{-1};
    bool orderDesk = false;  // the gateway's roads give their orders here
    // The bdSeq each of our latest reports carried, by its send time; the
    // partner's incarnation and bdSeq as last heard (the pair thread's own).
    std::deque<std::pair<uint64_t, std::optional<uint64_t>>> bdSeqSent;
    std::optional<uint32_t> partnerIncarnation;
    std::optional<uint64_t> partnerBdSeq;
};

PairService::PairService(const PairSettings& settings, uint64_t checksum, PairHooks hooks)
    : m_impl(std::make_unique<Impl>(settings, checksum, std::move(hooks)))
{
    // The partner's addresses and the witness are kept from the packet
    // filter: blocking one would cut the pair.
    const std::string partner = std::string("the pair's side ") + SideName(Other(settings.side));
    Gateway::System::NamePlantAddress(this, settings.link[Index(Other(settings.side))], partner);
    Gateway::System::NamePlantAddress(this, settings.station[Index(Other(settings.side))], partner);
    if (!settings.witness.empty())
        Gateway::System::NamePlantAddress(this, settings.witness.substr(0, settings.witness.rfind(':')),
                                          "the pair's witness");
}

PairService::~PairService()
{
    Stop();
    Gateway::System::ForgetPlantAddresses(this);
}

void PairService::Start()
{
    if (m_impl->thread.joinable())
        return;
    const PairSettings& settings = m_impl->settings;
    if (m_impl->key.empty()) {
        // Read before anything listens: a pair without its key never runs.
        std::string key = Gateway::Port::Network::ReadSecretLine(settings.keyFile, "pair key file");
        if (key.size() < kMinKeyLength)
            throw std::runtime_error("pair key file " + settings.keyFile + ": the key is shorter than " +
                                     std::to_string(kMinKeyLength) + " characters");
        // The seal's library is loaded now: one that cannot be stops the
        // start, not the first connection.
        HmacSha256(key, nullptr, 0);
        m_impl->key = std::move(key);
    }
    if (settings.Tls() && !m_impl->tlsContext) {
        Gateway::Port::Network::TlsSetup tls;
        tls.ca = settings.tlsCa;
        tls.certificate = settings.tlsCertificate[Index(settings.side)];
        tls.key = settings.tlsKey[Index(settings.side)];
        // The partner is admitted by the pair's own authority.
        m_impl->tlsContext = std::make_unique<Gateway::Port::Network::TlsContext>(tls, settings.side == Side::B);
    }
    m_impl->Listen();
    if (m_impl->hooks.lease)
        m_impl->hooks.lease(0);
    const PairSettings& s = m_impl->settings;
    const Side partner = Other(s.side);
    std::string paths = s.link[Index(partner)] + ":" + std::to_string(s.port[Index(partner)]) + " (pair link)";
    if (m_impl->HasPath(Path::Station))
        paths += ", " + s.station[Index(partner)] + ":" + std::to_string(s.port[Index(partner)]) + " (station path)";
    LOG4CXX_INFO(Logger(), "Pair: this box is side " << SideName(s.side) << " (preferred " << SideName(s.preferred)
                                                     << "); partner side " << SideName(partner) << " at " << paths
                                                     << (s.Tls() ? " over TLS" : "")
                                                     << "; witness " << (s.witness.empty() ? "none" : s.witness)
                                                     << "; plant checksum " << ChecksumText(m_impl->checksum));
    m_impl->applyStop = false;
    m_impl->applier = std::thread([this] { m_impl->Apply(); });
    m_impl->thread = std::thread([this] { m_impl->Run(); });
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (m_impl->replication)
        m_impl->replication->SetChangeHook([impl = m_impl.get()] { impl->LogChanged(); });
}

void PairService::Stop()
{
    if (m_impl->orderDesk) {
        Gateway::System::ClearPairOrders();
        m_impl->orderDesk = false;
    }
    if (!m_impl->thread.joinable())
        return;
    m_impl->stop = true;
    m_impl->Wake();
    m_impl->thread.join();
    {
        std::lock_guard<std::mutex> lock(m_impl->applyMutex);
        m_impl->applyStop = true;
    }
    m_impl->applyChanged.notify_all();
    m_impl->applier.join();
    {
        // The log's changes wake a thread no more.
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (m_impl->replication)
            m_impl->replication->SetChangeHook(nullptr);
    }
    CancelStopHandover();
    // No partner is heard any more: the edge node waits for nothing.
    Gateway::System::SetPartnerListening(false);
    Gateway::System::SetPartnerUnheard(false);
}

bool PairService::HandOverBeforeStop(std::function<void()> then)
{
    bool handOver;
    {
        // stopMutex before mutex, as where `then` is called.
        std::lock_guard<std::mutex> hold(m_impl->stopMutex);
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        const uint64_t now = m_impl->NowMs();
        m_impl->stopping = true;
        // A side that has just yielded and still hands its journal over
        // waits the same way: stopped at once, what the partner lacks of
        // its journal would be lost.
        handOver = m_impl->thread.joinable() && !m_impl->stoppingSince &&
                   (m_impl->state.IsActive(now) || m_impl->state.HandingOver()) &&
                   m_impl->state.AdmittedPartner(now) != nullptr;
        if (handOver) {
            m_impl->stopThen = std::move(then);
            m_impl->stoppingSince = now;
        }
    }
    if (!handOver) {
        if (then)
            then();
        return false;
    }
    // The partner hears of it with the next step's reports.
    m_impl->reportSoon = true;
    m_impl->Wake();
    LOG4CXX_INFO(Logger(), "Pair: stopping: the work goes to side " << SideName(m_impl->Partner())
                                                                    << " first (at most "
                                                                    << m_impl->StopBoundMs() << " ms)");
    return true;
}

void PairService::CancelStopHandover()
{
    std::lock_guard<std::mutex> hold(m_impl->stopMutex);
    m_impl->stopThen = nullptr;
}

uint32_t PairService::StopHandoverBoundMs() const
{
    return m_impl->StopBoundMs();
}

void PairService::FaultsChanged()
{
    m_impl->reportSoon = true;
    m_impl->Wake();
}

bool PairService::IsActive() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->state.IsActive(m_impl->NowMs());
}

Role PairService::GetRole() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->state.GetRole();
}

bool PairService::PartnerHeard() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->state.PartnerHeard(m_impl->NowMs());
}

std::optional<uint8_t> PairService::PartnerFaults() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const Report* partner = m_impl->state.AdmittedPartner(m_impl->NowMs());
    return partner != nullptr ? std::optional<uint8_t>(partner->faults) : std::nullopt;
}

void PairService::SetReplicationLog(std::shared_ptr<ReplicationLog> log)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (m_impl->replication)
        m_impl->replication->SetChangeHook(nullptr);
    m_impl->replication = std::move(log);
    // Its new records go to the partner as they come (while the thread
    // runs; a stopped service's log wakes nothing).
    if (m_impl->replication && m_impl->thread.joinable())
        m_impl->replication->SetChangeHook([impl = m_impl.get()] { impl->LogChanged(); });
    m_impl->Wake();
    if (m_impl->replication) {
        const bool following = m_impl->state.GetRole() != Role::Active;
        m_impl->replication->SetFollowing(following);
        if (following && m_impl->partnerActedBeforeLog)
            m_impl->replication->PartnerActs();
        m_impl->partnerActedBeforeLog = false;
    }
}

void PairService::Force(std::optional<Side> side)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->state.Force(side);
    m_impl->reportSoon = true;
    m_impl->Wake();
}

std::optional<std::string> PairService::Order(bool force, std::optional<Side> side, const std::string& who)
{
    std::optional<std::string> refusal;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        refusal = m_impl->state.Order(m_impl->NowMs(), force, side);
    }
    if (!refusal) {
        m_impl->reportSoon = true;
        m_impl->Wake();
    }
    const std::string what = force ? std::string("force side ") + SideName(side.value_or(Side::A))
                                   : side ? std::string("end the force of side ") + SideName(*side)
                                          : std::string("end the force");
    // A refusal is the road's to report (its WARN per burst of refusals,
    // with this reason): here only a DEBUG line.
    if (refusal)
        LOG4CXX_DEBUG(Logger(), "Pair: the order of " << who << " to " << what << " refused: " << *refusal);
    else
        LOG4CXX_INFO(Logger(), "Pair: " << who << " orders to " << what);
    return refusal;
}

void PairService::OpenOrderDesk()
{
    Gateway::System::PairForceObjects objects;
    for (int i = 0; i < 2; ++i)
        objects.address[i] = m_impl->settings.forceAddress[i];
    objects.centres = m_impl->settings.forceCentres;
    Gateway::System::SetPairOrders(std::move(objects), [this](const Gateway::System::PairOrder& order) {
        std::optional<Side> side;
        if (order.side)
            side = *order.side == 0 ? Side::A : Side::B;
        const auto refusal = Order(order.force, side, order.who);
        Gateway::System::PairOrderAnswer answer;
        answer.verdict = refusal ? Gateway::System::PairOrderVerdict::Refused : Gateway::System::PairOrderVerdict::Done;
        answer.why = refusal.value_or("");
        return answer;
    }, [this] {
        Gateway::System::PairView view;
        view.side = Index(m_impl->settings.side);
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        view.role = RoleName(m_impl->state.GetRole());
        const uint64_t now = m_impl->NowMs();
        view.partnerHeard = m_impl->state.PartnerHeard(now);
        view.partnerRefused = view.partnerHeard && !m_impl->state.PartnerAdmitted(now);
        if (const auto force = m_impl->state.EffectiveForce())
            view.force = Index(*force);
        for (Path p : {Path::Link, Path::Station}) {
            const auto i = static_cast<std::size_t>(p);
            view.hasPath[i] = m_impl->HasPath(p);
            view.heardOn[i] = m_impl->state.PartnerHeardOn(p, now);
            view.losses[i] = m_impl->losses[i];
            for (std::size_t r = 0; r < kRefusals; ++r)
                view.refusals[i][r] = m_impl->refusals[i][r];
        }
        view.roleChanges = m_impl->roleChanges;
        const int64_t lag = m_impl->replicationLag;
        if (lag >= 0 && m_impl->state.GetRole() == Role::Active)
            view.replicationLag = static_cast<uint64_t>(lag);
        return view;
    });
    m_impl->orderDesk = true;
}

std::unique_ptr<PairService> StartConfiguredPair(const std::string& pairPath, const std::string& setupPath,
                                                 PairHooks hooks)
{
    if (pairPath.empty())
        return nullptr;
    // A box named as one side of a pair never runs alone for want of its
    // pair file: alone, it would act beside its partner.
    const PairSettings settings = ParsePairSettings(ReadWholeFile(pairPath), pairPath);
    const uint64_t checksum = PlantChecksum(ReadWholeFile(setupPath), settings.SharedText());
    if (!hooks.lease)
        hooks.lease = [](uint64_t until) { Gateway::System::SetActingLease(until); };
    auto service = std::make_unique<PairService>(settings, checksum, std::move(hooks));
    service->Start();
    service->OpenOrderDesk();
    return service;
}

} // namespace Gateway::Pair
