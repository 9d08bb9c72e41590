#pragma once
// Base of every port of the gateway: one byte channel to one line (a serial
// tty, one TCP connection, the buffers of another port, or a placeholder that
// only has buffers). Protocols and channels never touch a line: they read
// received bytes from the in buffer of GetIoBuffer(), send through Write and
// ask the port whether it IsOpen, to ClearBuffers or to Close. Each kind
// decides how bytes move between its buffers and its line (its ReadWrite
// step, or a thread that serves it).
//
// The buffers and the setup of a port belong to the port factory, so a port
// must not outlive the port manager. Ports are held by std::shared_ptr.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "object/model/Core.h"

namespace boost::signals2 {
class connection;
}

namespace Gateway::Port {

class Buffer;
class IoBuffer;
class PortSetup;

// Handle of one handler connected to a PortSignal. Copies share the handle;
// dropping it leaves the handler connected.
class PortConnection {
public:
    PortConnection();
    explicit PortConnection(std::shared_ptr<boost::signals2::connection> connection);
    // Disconnects the handler; nothing happens when it is gone already.
    void disconnect() const;
    bool connected() const;

private:
    std::shared_ptr<boost::signals2::connection> m_connection;
};

// A notification without arguments and without result. Handlers run in the
// order they were connected, on the thread that emits; connecting and
// emitting may happen on different threads. A handler that throws propagates
// out of the emission into the code that emitted.
class PortSignal {
public:
    using Handler = std::function<void()>;

    PortSignal();
    // Disconnects every handler.
    ~PortSignal();
    PortSignal(const PortSignal&) = delete;
    PortSignal& operator=(const PortSignal&) = delete;

    PortConnection connect(Handler handler);
    // Emits: runs every connected handler.
    void operator()() const;
    std::size_t num_slots() const;
    void disconnect_all_slots();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class Port : public Object::Core {
public:
    // No owner, no setup node of its own (GetSetup answers the port setup's
    // node); the own logger is the root logger, the read and write loggers
    // are empty until set.
    Port();
    // Disconnects every handler from the six signals. The setup and the
    // buffers stay with the factory.
    ~Port() override;

    // Emitted after received bytes were put into the in buffer.
    PortSignal dataReceived;
    // Emitted when an open line or connection of the port was closed.
    PortSignal closed;
    // Emitted when an outgoing connection attempt failed.
    PortSignal connectFailed;
    // Emitted when the port has opened (or reopened) its line.
    PortSignal opened;
    // Emitted after bytes were put into the out buffer.
    PortSignal dataToSend;
    // Emitted after a channel stepped a port whose connection is held back
    // for want of room (IsReceiveHeldBack): it is read again.
    PortSignal dataTaken;

    // The node of the port setup: the "Port" element the port was made from
    // (the empty node when the port has no setup).
    const SetupNode& GetSetup() const override;
    // The port's own logger.
    log4cxx::LoggerPtr& GetLogger() override;
    const log4cxx::LoggerPtr& GetLogger() const override;

    // The setup the port was made from (owned by the factory).
    virtual PortSetup* GetPortSetup() = 0;
    virtual const PortSetup* GetPortSetup() const = 0;
    // The port's in/out buffer pair (owned by the factory).
    virtual IoBuffer* GetIoBuffer() = 0;
    // The line or connection is open.
    virtual bool IsOpen() = 0;
    // Empties the in and the out buffer.
    virtual void ClearBuffers() = 0;
    // Closes the line or connection; the kind logs the reason.
    virtual void Close(const std::string& reason) = 0;
    // Bytes the line delivered that the port's I/O thread has not moved into
    // the in buffer yet (a thread held up on a loaded machine); false where
    // the kind cannot tell.
    virtual bool IsInputOnItsWay() { return false; }

    // Pushes the byte into the out buffer (a full ring drops its oldest
    // byte), then emits dataToSend.
    virtual void Write(uint8_t byte);
    // Appends every byte of bytes to the out buffer, then emits dataToSend,
    // also when bytes is empty.
    virtual void Write(const Buffer& bytes);
    // Pushes length bytes from data into the out buffer and emits
    // dataToSend once after the last; a length of 0 does nothing at all.
    // No lock is held across the bytes: each push locks the thread-safe out
    // buffer by itself. A kind that overrides one Write adds
    // "using Port::Write;" to keep the other two visible.
    virtual void Write(const uint8_t* data, uint32_t length);

    // Received bytes of a line that cannot be held back (a serial line, a
    // port tunnelled through a module) go into the in buffer: a full ring
    // loses its oldest bytes. Answers how many it lost to take them.
    uint32_t PushUnheld(const uint8_t* bytes, uint32_t n);
    // Counts bytes lost to a full in buffer; a report of none ends the burst
    // with one warning on the port's logger. One thread reports per port.
    void ReportReceiveLoss(uint32_t lost);
    // Every byte reported lost so far.
    uint64_t GetDroppedCount() const { return m_lostTotal.load(); }

    // ---- Traffic, for monitoring ----
    // Bytes read from and written to the line (counted by the kind that
    // serves it), and whole frames taken and sent (counted by the framing
    // layer of the protocol that speaks on the port; 0 where it counts
    // none). Relaxed increments: no lock, no allocation.
    struct Traffic {
        uint64_t bytesIn = 0;
        uint64_t bytesOut = 0;
        uint64_t framesIn = 0;
        uint64_t framesOut = 0;
    };
    void CountBytesIn(uint64_t n) { m_bytesIn.fetch_add(n, std::memory_order_relaxed); }
    void CountBytesOut(uint64_t n) { m_bytesOut.fetch_add(n, std::memory_order_relaxed); }
    void CountFrameIn() { m_framesIn.fetch_add(1, std::memory_order_relaxed); }
    void CountFrameOut() { m_framesOut.fetch_add(1, std::memory_order_relaxed); }
    Traffic GetTraffic() const
    {
        return Traffic{m_bytesIn.load(std::memory_order_relaxed), m_bytesOut.load(std::memory_order_relaxed),
                       m_framesIn.load(std::memory_order_relaxed), m_framesOut.load(std::memory_order_relaxed)};
    }

    // Opens or registers the line in the kinds that override it; nothing in
    // the base.
    virtual void Configure();
    // One service step that moves bytes between the line and the buffers.
    virtual void ReadWrite() = 0;

    // What the port I/O thread may wait for before the port's next service
    // step: readable input on descriptor (-1: none), bytes queued for sending
    // (dataToSend), or timeoutMs at most. NoWait (the default) asks for the
    // next step after the thread's short pause; WaitForever for no step
    // until input or output wakes the thread.
    static constexpr int32_t NoWait = 0;
    static constexpr int32_t WaitForever = -1;
    struct ServiceWait {
        int descriptor = -1;
        int32_t timeoutMs = NoWait;
    };
    virtual ServiceWait GetServiceWait();
    // Whether bytes queued for sending need a service step of the port I/O
    // thread; false for a kind whose output another thread sends.
    virtual bool IsOutputServiced() const { return true; }
    // Run when the port has opened its line: a new connection begins
    // (BeginConnection, the buffers kept), then opened is emitted. An
    // override begins the connection itself and emits opened (NotifyOpened).
    virtual void PortIsOpen();

    // ---- The connection ----
    // Each connection the port opens (a TCP connection accepted or made, a
    // line reopened) has an identity of its own, greater than that of every
    // earlier one; 0 before the first. Whoever acts for a connection (a
    // channel's step, a handler posted when it opened or closed) names it,
    // so nothing done for one connection reaches a later one of the port.
    uint64_t GetConnectionId() const { return m_connectionId.load(); }
    // The connection is the port's current one and open (both read at once:
    // see ConnectionLock).
    bool IsConnectionOpen(uint64_t connection);
    // Takes at most capacity received bytes of the connection out of the in
    // buffer; none once a later connection has begun (its bytes wait for
    // whoever serves it).
    uint32_t TakeReceived(uint64_t connection, uint8_t* bytes, uint32_t capacity);
    // Writes the bytes as Write does while the connection is the port's
    // current one; answers whether it wrote. A later connection never
    // receives a byte written for an earlier one.
    bool WriteToConnection(uint64_t connection, const uint8_t* data, uint32_t length);
    // Closes the connection as Close does while it is the port's current
    // one; a later connection stays open.
    virtual void CloseConnection(uint64_t connection, const std::string& reason);
    // The address of the current connection's peer ("10.0.0.7:50123");
    // empty where the kind knows none (a serial line).
    std::string GetPeerName() const;
    void SetPeerName(const std::string& peer);

    void NotifyDataReceived();
    void NotifyClosed();
    void NotifyConnectFailed();
    void NotifyOpened();
    // Emits dataToSend without writing anything.
    void NotifyDataToSend();
    void NotifyDataTaken();
    // Set by the service that does not read the line while the in buffer is
    // full; read by the channel after each step (no lock).
    void SetReceiveHeldBack(bool heldBack) { m_receiveHeldBack.store(heldBack); }
    bool IsReceiveHeldBack() const { return m_receiveHeldBack.load(std::memory_order_relaxed); }

    // Set by a channel whose protocols poll devices (masters): the port's
    // bytes leave only while this gateway may act (Gateway::System::MayAct),
    // asked at the moment they are written to the line. A service that
    // writes them later than the master handed them over (the socket thread)
    // drops what it holds once the lease has lapsed meanwhile, so a side
    // held up between the two never polls after its partner took over.
    void SetWritesOnlyWhileActing(bool only) { m_writesOnlyWhileActing.store(only); }
    bool WritesOnlyWhileActing() const { return m_writesOnlyWhileActing.load(std::memory_order_relaxed); }
    // How often the service dropped what the out buffer held unsent because
    // the lease had lapsed (counted once the bytes are gone): a master whose
    // request was written before a drop that it reads after knows the
    // request never left, and waits for no answer to it.
    void CountOutputDropped() { m_outputDrops.fetch_add(1, std::memory_order_release); }
    uint64_t OutputDrops() const { return m_outputDrops.load(std::memory_order_acquire); }

    // The connection a port makes to a device (a TCP client port of a
    // master's channel) exists only while this gateway may act: the standby
    // of a pair holds none, since many devices serve one client at a time
    // and would otherwise serve whichever box connected first. Held, the
    // port's connection (or its attempt) is closed and none is made until
    // it is released; released, it is made at once, not after a retry
    // delay. The channel holds and releases as the side's acting changes;
    // the service that makes the connection keeps the state
    // (SetConnectionHeld). Nothing happens for a kind that makes no
    // connection of its own (a serial line, a server port).
    virtual void HoldConnection(bool held);
    bool IsConnectionHeld() const { return m_connectionHeld.load(std::memory_order_acquire); }
    void SetConnectionHeld(bool held) { m_connectionHeld.store(held, std::memory_order_release); }

    // The framing of the protocol that speaks on the port: the whole length
    // of the frame that begins at bytes (size bytes at hand; the length may
    // be more when the frame goes on beyond them), 0 when they do not begin
    // one. Set by the protocol; a TLS connection sends each frame
    // in a record of its own, since a peer that takes one frame per wake-up
    // of its socket leaves a second frame of a record it has read waiting
    // until more bytes arrive. Null (the default): no frames known.
    using FrameLength = uint32_t (*)(const uint8_t* bytes, uint32_t size);
    void SetFrameLength(FrameLength length) { m_frameLength.store(length); }
    FrameLength GetFrameLength() const { return m_frameLength.load(std::memory_order_relaxed); }

    void SetLogger(const log4cxx::LoggerPtr& logger);
    void SetReadLogger(const log4cxx::LoggerPtr& logger);
    void SetWriteLogger(const log4cxx::LoggerPtr& logger);
    // Copies of the data dump loggers; empty while never set.
    log4cxx::LoggerPtr GetReadLogger() const;
    log4cxx::LoggerPtr GetWriteLogger() const;

protected:
    // A new connection begins: it gets the next identity, answered. With
    // clearBuffers both buffers are emptied in the same step, so no one
    // takes a byte of the earlier connection under the new identity, and no
    // byte written for the earlier one is sent on the new one.
    uint64_t BeginConnection(bool clearBuffers);
    // Held by a kind whose open state changes as a connection begins, around
    // both changes: IsConnectionOpen reads the identity and the open state
    // under it, so it never finds an earlier connection open again.
    std::recursive_mutex& ConnectionLock() const { return m_connectionLock; }

private:
    // Held while a connection begins, and while bytes are taken or written
    // for a named connection.
    mutable std::recursive_mutex m_connectionLock;
    std::atomic<uint64_t> m_connectionId{0};
    uint64_t m_lostInBurst = 0;
    std::atomic<bool> m_receiveHeldBack{false};
    std::atomic<bool> m_writesOnlyWhileActing{false};
    std::atomic<uint64_t> m_outputDrops{0};
    std::atomic<bool> m_connectionHeld{false};
    std::atomic<FrameLength> m_frameLength{nullptr};
    std::atomic<uint64_t> m_lostTotal{0};
    std::atomic<uint64_t> m_bytesIn{0};
    std::atomic<uint64_t> m_bytesOut{0};
    std::atomic<uint64_t> m_framesIn{0};
    std::atomic<uint64_t> m_framesOut{0};
    // Guards the copies of the three logger pointers against a port that
    // takes another port's loggers while a protocol reads them, and the
    // peer's name.
    mutable std::mutex m_loggerLock;
    std::string m_peerName;
    log4cxx::LoggerPtr m_logger;
    log4cxx::LoggerPtr m_readLogger;
    log4cxx::LoggerPtr m_writeLogger;
};

using PortPtr = std::shared_ptr<Port>;

} // namespace Gateway::Port
