/*
 * Runs a Modbus slave on libmodbus in a thread of its own, over TCP on the loopback address or
 * over a serial line, and can make it answer wrongly on demand. The factory functions set up the
 * context and call Start; the thread then receives frames in ServeTcp or ServeRtu and passes them
 * to Handle, which replies, stays silent, sends an exception or plays a one-off fault. The setters
 * and getters work on the same register tables from outside the thread, so they and Handle share
 * m_mutex.
 */
#include "LibmodbusSlave.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus/modbus.h>

namespace kavex::test::modbus {

namespace {

// 0xF500 is 62720 registers, so holding register addresses run from 0 to 62719. The other three
// tables have 10000 entries each.
constexpr int HoldingRegisters = 0xF500;

} // namespace

// Port 0 lets the system pick a free port. The context is made with port 0 too and never listens
// itself; ServeTcp hands it each accepted socket.
std::unique_ptr<LibmodbusSlave> LibmodbusSlave::Tcp(int unit, uint16_t port)
{
    std::unique_ptr<LibmodbusSlave> slave(new LibmodbusSlave);
    slave->m_tcp = true;
    slave->m_context = modbus_new_tcp("127.0.0.1", 0);
    if (!slave->m_context)
        throw std::runtime_error("modbus_new_tcp failed");
    modbus_set_slave(slave->m_context, unit);
    // The listener is ours: bound to 127.0.0.1 on a port the system picks.
    // Close-on-exec: a gateway the test starts must not hold the listener
    // open (the port would stay taken after the device goes away).
    slave->m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows binding a fixed port again while connections of an earlier listener still linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(slave->m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(slave->m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(slave->m_listener, 4) != 0 ||
        ::getsockname(slave->m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("listener failed");
    // getsockname has overwritten the address with the bound one, so this is the real port even
    // when 0 was asked for.
    slave->m_port = ntohs(address.sin_port);
    slave->Start();
    return slave;
}

std::unique_ptr<LibmodbusSlave> LibmodbusSlave::TcpGateway(const std::vector<int>& units)
{
    // Tcp has already started the thread, so the units are filled in under the mutex. The lock is
    // declared after the slave and so is released first if a throw unwinds: the destructor joins a
    // thread that may be waiting for that mutex.
    std::unique_ptr<LibmodbusSlave> slave = Tcp(MODBUS_TCP_SLAVE);
    std::lock_guard<std::mutex> lock(slave->m_mutex);
    for (int unit : units) {
        _modbus_mapping_t* mapping = modbus_mapping_new(10000, 10000, HoldingRegisters, 10000);
        if (!mapping)
            throw std::runtime_error("modbus_mapping_new failed");
        slave->m_units[unit] = mapping;
    }
    return slave;
}

std::unique_ptr<LibmodbusSlave> LibmodbusSlave::Rtu(const std::string& device, int unit)
{
    std::unique_ptr<LibmodbusSlave> slave(new LibmodbusSlave);
    slave->m_context = modbus_new_rtu(device.c_str(), 19200, 'N', 8, 1);
    if (!slave->m_context)
        throw std::runtime_error("modbus_new_rtu failed");
    modbus_set_slave(slave->m_context, unit);
    if (modbus_connect(slave->m_context) != 0)
        throw std::runtime_error("modbus_connect failed on " + device);
    slave->Start();
    return slave;
}

// The mapping must exist before the thread starts, because the first request may be handled at
// once. The context has to be ready by the time this is called.
void LibmodbusSlave::Start()
{
    m_mapping = modbus_mapping_new(10000, 10000, HoldingRegisters, 10000);
    if (!m_mapping)
        throw std::runtime_error("modbus_mapping_new failed");
    // A frame begun must be complete within a second.
    modbus_set_indication_timeout(m_context, 1, 0);
    m_thread = std::thread([this] { Serve(); });
}

LibmodbusSlave::~LibmodbusSlave()
{
    // The thread uses the sockets, the context and the mappings, so it must end before they are
    // released. An idle thread sees the flag within the 20 ms poll; one in a write delay finishes
    // that first.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_client >= 0)
        ::close(m_client);
    if (m_listener >= 0)
        ::close(m_listener);
    // On TCP the context's socket is m_client, closed above; modbus_close would close the same
    // descriptor number a second time.
    if (!m_tcp && m_context)
        modbus_close(m_context);
    if (m_context)
        modbus_free(m_context);
    if (m_mapping)
        modbus_mapping_free(m_mapping);
    for (auto& unit : m_units)
        modbus_mapping_free(unit.second);
}

void LibmodbusSlave::Serve()
{
    if (m_tcp)
        ServeTcp();
    else
        ServeRtu();
}

// Serves one master at a time: the listener is polled only while there is no client, so a second
// connection waits in the backlog until the first has ended.
void LibmodbusSlave::ServeTcp()
{
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!m_stop) {
        const int watched = m_client >= 0 ? m_client : m_listener;
        pollfd ready{watched, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        if (m_client < 0) {
            m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (m_client >= 0) {
                const int one = 1;
                ::setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                modbus_set_socket(m_context, m_client);
                m_hasClient = true;
                ++m_accepted;
            }
            continue;
        }
        const int length = modbus_receive(m_context, query);
        if (length > 0) {
            const int delayMs = m_writeDelayMs.load();
            // The header length is the index of the function code: 7 on TCP, where query[6] is the
            // unit. Codes 5, 6, 15 and 16 are the writes of coils and registers.
            const int pdu = modbus_get_header_length(m_context);
            const bool write = length > pdu && (query[pdu] == 5 || query[pdu] == 6 || query[pdu] == 15 ||
                                                query[pdu] == 16);
            if (write && delayMs > 0) {
                // Kept as received now; answered once the delay is over.
                Record(query, length);
                // Slept without the mutex, so a fault set or a register changed meanwhile already
                // counts when Handle runs. Passing false there keeps the request from being
                // counted twice.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                Handle(query, length, false);
            } else {
                Handle(query, length);
            }
            // Handle took and released the mutex itself, and it is not recursive, so it can be
            // locked only now.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_drop) {
                // The link is lost before the answer: the master must
                // connect again.
                m_drop = false;
                ::close(m_client);
                m_client = -1;
                m_hasClient = false;
            }
        } else if (length < 0) {
            // The master closed the connection (or sent garbage): wait for
            // the next one.
            ::close(m_client);
            m_client = -1;
            m_hasClient = false;
        }
    }
}

void LibmodbusSlave::ServeRtu()
{
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    const int line = modbus_get_socket(m_context);
    while (!m_stop) {
        pollfd ready{line, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        // Zero means a frame libmodbus ignored, such as one for another unit on the line: it is
        // neither recorded nor answered. After an error the remaining input is flushed, so the
        // next frame is not read from the middle.
        const int length = modbus_receive(m_context, query);
        if (length > 0)
            Handle(query, length);
        else if (length < 0)
            modbus_flush(m_context);
    }
}

// The caller holds m_mutex. An unknown unit throws rather than creating an empty entry, which
// operator[] would do.
_modbus_mapping_t* LibmodbusSlave::UnitMapping(int unit)
{
    const auto found = m_units.find(unit);
    if (found == m_units.end())
        throw std::out_of_range("no unit " + std::to_string(unit));
    return found->second;
}

// Without units, one mapping serves whatever unit the request names. With units, the byte before
// the function code selects it, and nullptr tells Handle that there is no such unit.
_modbus_mapping_t* LibmodbusSlave::MappingOf(const uint8_t* query, int length)
{
    if (m_units.empty())
        return m_mapping;
    const int pdu = modbus_get_header_length(m_context);
    if (length < pdu)
        return nullptr;
    const auto found = m_units.find(query[pdu - 1]);
    return found == m_units.end() ? nullptr : found->second;
}

// The count goes up even when recording is off, so it can exceed the number of stored frames. The
// bytes are copied because the serving loop reuses its buffer.
void LibmodbusSlave::Record(const uint8_t* query, int length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    if (m_recording)
        m_requests.emplace_back(query, query + length);
}

// The order of the checks matters: a request is recorded even if silence follows, a held answer
// goes out before the new one, and a standing failure wins over a one-off misbehaviour without
// using it up.
void LibmodbusSlave::Handle(const uint8_t* query, int length, bool record)
{
    if (record)
        Record(query, length);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_silent)
        return;
    const int pdu = modbus_get_header_length(m_context);
    const int unit = length >= pdu ? query[pdu - 1] : -1;
    if (!m_units.empty() && m_silentUnits.count(unit))
        return;
    // The master gets this old answer ahead of the one to its present request. On TCP it carries
    // the old request's transaction identifier.
    if (!m_held.empty()) {
        modbus_reply(m_context, m_held.data(), static_cast<int>(m_held.size()), MappingOf(m_held.data(),
                                                                                          static_cast<int>(m_held.size())));
        m_held.clear();
    }
    _modbus_mapping_t* mapping = MappingOf(query, length);
    if (mapping == nullptr) {
        modbus_reply_exception(m_context, query, MODBUS_EXCEPTION_GATEWAY_TARGET);
        return;
    }
    // A failing unit below 0 matches every unit. The element is sent high byte first: 0x01 0x2C is
    // 300. Five bytes from the function code on are needed for code, element and count.
    if (m_failing && (m_failUnit < 0 || m_failUnit == unit) && length >= pdu + 5 && query[pdu] == m_failFunction &&
        ((query[pdu + 1] << 8) | query[pdu + 2]) == m_failElement) {
        // Exception code 0 means no answer at all.
        if (m_failException)
            modbus_reply_exception(m_context, query, m_failException);
        return;
    }
    // Only the first matching request is chosen, until Misbehave arms it again. A target function
    // of 0 takes any request that is long enough, whatever its element.
    const bool chosen = m_misbehaviour != Misbehaviour::None && !m_misbehaved && length >= pdu + 5 &&
                        (m_targetFunction == 0 || (query[pdu] == m_targetFunction &&
                                                   ((query[pdu + 1] << 8) | query[pdu + 2]) == m_targetElement));
    if (!chosen) {
        modbus_reply(m_context, query, length, mapping);
        return;
    }
    m_misbehaved = true;
    switch (m_misbehaviour) {
    case Misbehaviour::Late:
        // Nothing is sent now. modbus_reply also carries out the request, so a late write reaches
        // the table only when the held frame is answered.
        m_held.assign(query, query + length);
        break;
    case Misbehaviour::Twice:
        modbus_reply(m_context, query, length, mapping);
        m_held.assign(query, query + length);
        break;
    case Misbehaviour::OtherByteCount: {
        // libmodbus answers what the request asks: ask it for more. Its reply
        // does not look at the request's CRC.
        Frame more(query, query + length);
        const int count = (more[pdu + 3] << 8) | more[pdu + 4];
        // Eight more bits or one more register always changes the byte count: 10 coils become 18,
        // 3 bytes instead of 2; 2 registers become 3, 6 bytes instead of 4.
        const int added = count + (more[pdu] <= 2 ? 8 : 1);
        more[pdu + 3] = static_cast<uint8_t>(added >> 8);
        more[pdu + 4] = static_cast<uint8_t>(added & 0xFF);
        modbus_reply(m_context, more.data(), length, mapping);
        break;
    }
    case Misbehaviour::Drop:
        // ServeTcp closes the connection once Handle returns. A serial line has no connection to
        // lose, so there it is just a missing answer.
        m_drop = m_tcp;
        break;
    case Misbehaviour::NoAnswer:
    case Misbehaviour::None:
        break;
    }
}

void LibmodbusSlave::Misbehave(Misbehaviour what, uint8_t functionCode, uint16_t element)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_misbehaviour = what;
    m_targetFunction = functionCode;
    m_targetElement = element;
    m_misbehaved = false;
}

void LibmodbusSlave::AlwaysFail(uint8_t functionCode, uint16_t element, uint8_t exceptionCode)
{
    AlwaysFail(-1, functionCode, element, exceptionCode);
}

// Holds one rule at a time: a further call replaces the previous one, which otherwise stays in
// force until Lift.
void LibmodbusSlave::AlwaysFail(int unit, uint8_t functionCode, uint16_t element, uint8_t exceptionCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failing = true;
    m_failUnit = unit;
    m_failFunction = functionCode;
    m_failElement = element;
    m_failException = exceptionCode;
}

void LibmodbusSlave::Lift()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failing = false;
}

// True once the fault is complete. For Late and Twice that takes another request, since only that
// sends the held answer.
bool LibmodbusSlave::Misbehaved()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_misbehaved && m_held.empty();
}

// The address is not checked and must lie within the table. This table is not the one served when
// the slave has units; the overloads taking a unit reach those.
void LibmodbusSlave::SetCoil(uint32_t address, bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapping->tab_bits[address] = on ? 1 : 0;
}

void LibmodbusSlave::SetDiscreteInput(uint32_t address, bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapping->tab_input_bits[address] = on ? 1 : 0;
}

void LibmodbusSlave::SetHoldingRegister(uint32_t address, uint16_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapping->tab_registers[address] = value;
}

void LibmodbusSlave::SetInputRegister(uint32_t address, uint16_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapping->tab_input_registers[address] = value;
}

bool LibmodbusSlave::Coil(uint32_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapping->tab_bits[address] != 0;
}

// Shows what a master has written, as modbus_reply stores written values in the same table.
uint16_t LibmodbusSlave::HoldingRegister(uint32_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapping->tab_registers[address];
}

// Throws std::out_of_range for a unit that was not given to TcpGateway, as do the other overloads
// taking a unit.
void LibmodbusSlave::SetHoldingRegister(int unit, uint32_t address, uint16_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    UnitMapping(unit)->tab_registers[address] = value;
}

void LibmodbusSlave::SetCoil(int unit, uint32_t address, bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    UnitMapping(unit)->tab_bits[address] = on ? 1 : 0;
}

bool LibmodbusSlave::Coil(int unit, uint32_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return UnitMapping(unit)->tab_bits[address] != 0;
}

uint16_t LibmodbusSlave::HoldingRegister(int unit, uint32_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return UnitMapping(unit)->tab_registers[address];
}

// Takes effect only on a slave with units. Requests to a silent unit are still recorded and
// counted.
void LibmodbusSlave::SetUnitSilent(int unit, bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (silent)
        m_silentUnits.insert(unit);
    else
        m_silentUnits.erase(unit);
}

// Returns a copy, so the caller can go through it while the thread keeps adding frames.
std::vector<LibmodbusSlave::Frame> LibmodbusSlave::Requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t LibmodbusSlave::RequestCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

} // namespace kavex::test::modbus
