#pragma once
// A Modbus device on libmodbus's slave side, in a thread of its own: Modbus
// TCP on 127.0.0.1 (a free port) or Modbus RTU on a serial device path. The
// test (or the benchmark, or the demo's device program) sets and reads the
// register contents; the slave records every request frame it received.
//
// Tables: coils and discrete inputs 0-9999, holding registers 0-0xF4FF
// (room for a VIP meter's event table), input registers 0-9999; a read beyond
// them is answered with exception 2 by libmodbus.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct _modbus;
typedef struct _modbus modbus_t;
struct _modbus_mapping_t;

namespace kavex::test::modbus {

class LibmodbusSlave {
public:
    using Frame = std::vector<uint8_t>;

    // TCP: listens on 127.0.0.1 at the port, or at a free one (Port()).
    static std::unique_ptr<LibmodbusSlave> Tcp(int unit, uint16_t port = 0);
    // A Modbus TCP gateway with several units behind one connection: each
    // unit identifier has tables of its own (the other calls reach unit
    // tables through their unit overloads); a request to a unit it does not
    // have is refused with exception 11 (the gateway's target did not
    // answer).
    static std::unique_ptr<LibmodbusSlave> TcpGateway(const std::vector<int>& units);
    // RTU on the device path, 19200 8N1.
    static std::unique_ptr<LibmodbusSlave> Rtu(const std::string& device, int unit);
    ~LibmodbusSlave();
    LibmodbusSlave(const LibmodbusSlave&) = delete;
    LibmodbusSlave& operator=(const LibmodbusSlave&) = delete;

    uint16_t Port() const { return m_port; }
    // TCP: the device serves one client at a time, as many real ones do: a
    // second client's connection waits in the listener's queue, unserved,
    // until the first one ends. Connections accepted so far, and whether
    // one is served now.
    std::size_t Accepted() const { return m_accepted.load(); }
    bool HasClient() const { return m_hasClient.load(); }

    void SetCoil(uint32_t address, bool on);
    void SetDiscreteInput(uint32_t address, bool on);
    void SetHoldingRegister(uint32_t address, uint16_t value);
    void SetInputRegister(uint32_t address, uint16_t value);
    bool Coil(uint32_t address);
    uint16_t HoldingRegister(uint32_t address);
    // A gateway's unit: its tables, and a unit that receives but does not
    // answer while the others do.
    void SetHoldingRegister(int unit, uint32_t address, uint16_t value);
    void SetCoil(int unit, uint32_t address, bool on);
    bool Coil(int unit, uint32_t address);
    uint16_t HoldingRegister(int unit, uint32_t address);
    void SetUnitSilent(int unit, bool silent);

    // The request frames received so far (TCP: MBAP header and PDU; RTU:
    // address, PDU and CRC).
    std::vector<Frame> Requests();
    std::size_t RequestCount();
    // Off: only counted, not kept (long runs: benchmarks, the demo device).
    void SetRecording(bool on) { m_recording = on; }
    // A silent device receives but does not answer.
    void SetSilent(bool silent) { m_silent = silent; }
    // A slow device: each write request (function 5, 6, 15 or 16) is
    // answered this long after it came (0: at once), a write still under
    // way at the device while the master waits within its time-out. Reads
    // are answered at once.
    void SetWriteAnswerDelay(int ms) { m_writeDelayMs = ms; }

    // How the device answers one chosen request. A late answer or the repeat
    // of an answer is sent when the next request has come, just before that
    // request's own answer: past the master's timeout, while the next
    // exchange waits, whatever the master's clock says.
    enum class Misbehaviour {
        None,
        Late,            // no answer in time: it comes with the next answer
        Twice,           // answered in time, and again with the next answer
        OtherByteCount,  // a read answered for one register or 8 bits more
        NoAnswer,        // never answered
        Drop,            // not answered: the TCP connection is closed instead (RTU: not answered)
    };
    // The next request with this function code and start element (as sent,
    // 0-based; function code 0: the next request of any kind) gets the
    // misbehaviour; every other request is answered as a device should.
    void Misbehave(Misbehaviour what, uint8_t functionCode, uint16_t element);
    // The chosen request has come (and its late answer, if any, been sent).
    bool Misbehaved();
    // Every request with this function code and start element, until the
    // rule is lifted (Lift): never answered (exception code 0), or refused
    // with the exception code. Other requests are answered, so the device's
    // link stays alive.
    void AlwaysFail(uint8_t functionCode, uint16_t element, uint8_t exceptionCode = 0);
    // The same for one unit of a gateway alone.
    void AlwaysFail(int unit, uint8_t functionCode, uint16_t element, uint8_t exceptionCode);
    void Lift();

private:
    LibmodbusSlave() = default;
    void Start();
    void Serve();
    void ServeTcp();
    void ServeRtu();
    // Keeps the request (and counts it).
    void Record(const uint8_t* query, int length);
    // Answers the request as the device's behaviour says; record: kept
    // first (false: Record has kept it already).
    void Handle(const uint8_t* query, int length, bool record = true);
    // The tables a request is answered from: the unit's on a gateway (null:
    // no such unit), else the device's.
    _modbus_mapping_t* MappingOf(const uint8_t* query, int length);
    _modbus_mapping_t* UnitMapping(int unit);

    modbus_t* m_context = nullptr;
    _modbus_mapping_t* m_mapping = nullptr;
    bool m_tcp = false;
    int m_listener = -1;
    int m_client = -1;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<Frame> m_requests;
    std::size_t m_count = 0;
    std::atomic<bool> m_recording{true};
    std::atomic<bool> m_silent{false};
    std::atomic<int> m_writeDelayMs{0};
    Misbehaviour m_misbehaviour = Misbehaviour::None;
    uint8_t m_targetFunction = 0;
    uint16_t m_targetElement = 0;
    bool m_misbehaved = false;
    bool m_failing = false;
    uint8_t m_failFunction = 0;
    uint16_t m_failElement = 0;
    uint8_t m_failException = 0;
    int m_failUnit = -1;  // -1: every unit
    std::map<int, _modbus_mapping_t*> m_units;  // a gateway's units
    std::set<int> m_silentUnits;
    Frame m_held;  // a request whose answer goes out with the next answer
    bool m_drop = false;  // the connection is closed after the request handled
    std::atomic<std::size_t> m_accepted{0};
    std::atomic<bool> m_hasClient{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace kavex::test::modbus
