#pragma once
// The port that stands where the factory cannot or shall not make a working
// one: it has a setup and a buffer pair like every port, reports itself open,
// takes every write into its out buffer and never moves a byte to or from a
// line. Protocols on it run normally and see timeouts.
#include "port/Port.h"

namespace Gateway::Port {

class FakePort : public Port {
public:
    // Neither pointer is owned: the factory keeps the setup and the pair.
    FakePort(PortSetup* setup, IoBuffer* buffers);
    ~FakePort() override;

    int32_t GetType() const override;
    PortSetup* GetPortSetup() override { return m_setup; }
    const PortSetup* GetPortSetup() const override { return m_setup; }
    IoBuffer* GetIoBuffer() override { return m_buffers; }
    // Always true.
    bool IsOpen() override { return true; }
    // Clears the in buffer, then the out buffer.
    void ClearBuffers() override;
    // Does nothing: the port stays open and emits no signal.
    void Close(const std::string& reason) override;
    // Does nothing.
    void ReadWrite() override;
    // Nothing to serve: never woken for a step.
    ServiceWait GetServiceWait() override;
    // "Fake port"
    void Print(std::ostream& out) const override;

private:
    PortSetup* m_setup;
    IoBuffer* m_buffers;
};

} // namespace Gateway::Port
