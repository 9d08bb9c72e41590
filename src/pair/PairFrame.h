#pragma once
// The frames of the pair link, pure: a frame is "KP", its type (1 byte), its
// payload's length (2 bytes, most significant first) and the payload.
//
//   Hello   (1)  version 7, the sender's side (0 a, 1 b), the plant
//                checksum (8 bytes) and a fresh random nonce (16 bytes):
//                the first frame each way, the only one not sealed
//   Proof   (6)  the sender's hello payload and the receiver's (26 bytes
//                each): the first sealed frame each way (its sequence 0);
//                it proves the sender holds the pair key now, on this
//                connection
//   Report  (2)  the sender's Report (PairState.h), 64 bytes (the last
//                nine: flags, then the bdSeq of its next Sparkplug session
//                or eight 0 bytes; flag bit 0: a bdSeq follows, bit 1: the
//                sender has acted since its start)
//   Records (3)  the active's journal records: a count (2 bytes), then per
//                record its sequence (8), kind (1), payload length (1),
//                object (4), identity (4) and payload
//   Marks   (4)  the active's road marks: a count (1), then per road its
//                name's length (1) and name, mark (8), dropped (8), flags
//                (1: bit 0 a centre has served the road, the others 0), the
//                count of sequences confirmed ahead (2) and those (8 each)
//   Restart (5)  no payload: the standby's log is not the active's (ahead
//                of it, its records differ, or it lacks what the active no
//                longer holds); the standby empties it and the active's
//                records follow from its first
//
// Every frame after the hello is sealed (PairAuth.h): its payload ends in
// the frame's sequence (8 bytes) and an HMAC-SHA256 tag (32 bytes), and the
// length counts them.
//
// A side refuses a partner whose hello names another version: a frame
// whose layout or meaning changes (a report's field added, a fault bit the
// voter weighs) takes the next version, so two boxes of different builds
// never read each other's frames wrongly.
//
// Numbers are most significant byte first. The reader takes bytes as they
// come and hands out whole frames; a frame that is not one (bad magic, a
// payload longer than kMaxPayload) is a fault of the connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pair/PairState.h"
#include "pair/Replication.h"

namespace Gateway::Pair {

enum class FrameType : uint8_t { Hello = 1, Report = 2, Records = 3, Marks = 4, Restart = 5, Proof = 6 };

constexpr std::size_t kFrameHeader = 5;
constexpr std::size_t kMaxPayload = 65535;
constexpr uint8_t kPairVersion = 7;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kHelloSize = 26;
// The Report's flags: a bdSeq follows; the sender has acted since its start.
constexpr uint8_t kReportHasBdSeq = 0x01;
constexpr uint8_t kReportServed = 0x02;
// The Marks frame's flag of a road a centre has served.
constexpr uint8_t kMarkServed = 0x01;

struct Hello {
    uint8_t version = kPairVersion;
    Side side = Side::A;
    uint64_t checksum = 0;
    std::array<uint8_t, kNonceSize> nonce{};
};

// Appends a whole frame to out.
void AppendHello(std::vector<uint8_t>& out, const Hello& hello);
// A hello's payload, as a Proof carries it.
std::vector<uint8_t> HelloPayload(const Hello& hello);
void AppendReport(std::vector<uint8_t>& out, const Report& report);
void AppendRestart(std::vector<uint8_t>& out);

// A record's digest (FNV-1a over what the frame carries of it, never 0):
// a report names the digest of its sender's newest record, so the active
// learns whether the standby's log is a copy of its own.
uint32_t RecordDigest(const ReplicaRecord& record);

// The active reads kMaxRecordsPerFrame records for a frame (a group of its
// journal that begins there comes whole, though longer); at most
// kMaxMarksPerFrame marks (each with at most kMaxAhead sequences ahead: more
// are left out, so those events count as unconfirmed at the standby) go into
// one frame.
constexpr std::size_t kMaxRecordsPerFrame = 200;
constexpr std::size_t kMaxMarksPerFrame = 16;
constexpr std::size_t kMaxAhead = 200;
// Puts the records, from the first, while the sealed frame stays within
// kMaxPayload (200 of the longest payloads fit, about 1,300 of a journal's);
// answers how many it put.
std::size_t AppendRecords(std::vector<uint8_t>& out, const std::vector<ReplicaRecord>& records);
void AppendMarks(std::vector<uint8_t>& out, const std::vector<ReplicaMark>& marks);
std::optional<std::vector<ReplicaRecord>> DecodeRecords(const uint8_t* payload, std::size_t size);
std::optional<std::vector<ReplicaMark>> DecodeMarks(const uint8_t* payload, std::size_t size);

// A payload's meaning, or none when it is not one (wrong length, a value
// out of range). A hello of another version gives that version alone (its
// other fields 0), whatever its length: the refusal names it.
std::optional<Hello> DecodeHello(const uint8_t* payload, std::size_t size);
std::optional<Report> DecodeReport(const uint8_t* payload, std::size_t size);

// Gathers a connection's bytes into frames.
class FrameReader {
public:
    struct Frame {
        uint8_t type;
        std::vector<uint8_t> payload;
    };
    // Takes bytes; false when they cannot be frames (the connection is to
    // be closed; Fault() says why).
    bool Push(const uint8_t* bytes, std::size_t size);
    // The next whole frame, if one has arrived.
    std::optional<Frame> Next();
    const std::string& Fault() const { return m_fault; }

private:
    std::vector<uint8_t> m_buffer;
    std::size_t m_start = 0;
    std::string m_fault;
};

} // namespace Gateway::Pair
