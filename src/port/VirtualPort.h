#pragma once
// A port without a device of its own. In its usual form it names another
// port in its setup ("Ref") and, once that port exists, binds to its buffers:
// crossed (the virtual port is the far end of the other port: what it writes
// arrives as received data at the other port) or, with the option
// p n="swap-buffers" v="1", the same two buffers (a second access to the other
// port's line, with that port's setup and loggers). Each ReadWrite is one
// binding attempt; attempts stop for good once the port is bound or 30
// seconds after its construction (process clock).
//
// Until it is bound the port is closed, its in buffer is always empty and
// whatever is written to it is dropped.
#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include "port/Port.h"

namespace Gateway::Port {

class Factory;

class VirtualPort : public Port {
public:
    // Seconds after construction during which binding attempts are made.
    static constexpr long BindingDeadlineSeconds = 30;

    // Unbound: binds on a later ReadWrite. Neither pointer is owned.
    VirtualPort(Factory* factory, PortSetup* setup);
    // Bound from the start to buffers (owned by the factory); ReadWrite then
    // never does anything.
    VirtualPort(Factory* factory, PortSetup* setup, IoBuffer* buffers);
    ~VirtualPort() override;

    int32_t GetType() const override;
    // The own setup; after a binding with "swap-buffers" the setup of the
    // port bound to.
    PortSetup* GetPortSetup() override;
    const PortSetup* GetPortSetup() const override;
    // The bound pair; while unbound a pair that holds nothing and drops what
    // is pushed (never null).
    IoBuffer* GetIoBuffer() override;
    // True exactly when bound.
    bool IsOpen() override;
    // Clears the in buffer, then the out buffer (nothing while unbound).
    void ClearBuffers() override;
    // Does nothing; a bound virtual port stays open.
    void Close(const std::string& reason) override;
    // One binding attempt.
    void ReadWrite() override;
    // Bound or given up: never woken for a step; unbound: the next binding
    // attempt after BindingRetryMs.
    ServiceWait GetServiceWait() override;
    static constexpr int32_t BindingRetryMs = 10;
    // "Virtual " followed by the name (the first word of "Name", else of
    // "Ref", else nothing).
    void Print(std::ostream& out) const override;

    bool IsBound() const;
    bool HasGivenUp() const;
    const std::string& GetName() const { return m_name; }

    // The buffer pair of port that another port may bind to: null for a
    // virtual port that is not bound yet.
    static IoBuffer* BindableBuffers(Port& port);

private:
    Factory* m_factory;
    std::atomic<PortSetup*> m_setup;
    // Written once when the port binds, read by the threads that use it.
    std::atomic<IoBuffer*> m_buffers;
    std::string m_name;
    std::time_t m_deadline;
    std::atomic<bool> m_givenUp{false};
    struct Unbound;
    std::unique_ptr<Unbound> m_unbound;
};

} // namespace Gateway::Port
