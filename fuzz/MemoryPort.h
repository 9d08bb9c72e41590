#pragma once
// A port of the fuzz targets: in and out buffers in memory (thread-safe
// rings, as the port factory makes them), always open, with the setup it is
// given (none by default).
#include <memory>
#include <string>
#include <utility>

#include "port/Port.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/setup/PortSetup.h"

namespace kavex::fuzz {

inline std::unique_ptr<Gateway::Port::Buffer> MemoryRing()
{
    return std::make_unique<libcpp::Communication::ThreadSafeBuffer>(
        new Gateway::Port::CircularBufferTemplate<4096>());
}

class MemoryPort : public Gateway::Port::Port {
public:
    explicit MemoryPort(std::unique_ptr<Gateway::Port::PortSetup> setup = nullptr)
        : m_setup(std::move(setup)), m_in(MemoryRing()), m_out(MemoryRing()), m_pair(m_in.get(), m_out.get())
    {
    }
    Gateway::Port::PortSetup* GetPortSetup() override { return m_setup.get(); }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return m_setup.get(); }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &m_pair; }
    bool IsOpen() override { return true; }
    void ClearBuffers() override
    {
        m_in->Clear();
        m_out->Clear();
    }
    void Close(const std::string&) override {}
    void ReadWrite() override {}

    Gateway::Port::Buffer& In() { return *m_in; }
    Gateway::Port::Buffer& Out() { return *m_out; }

private:
    std::unique_ptr<Gateway::Port::PortSetup> m_setup;
    std::unique_ptr<Gateway::Port::Buffer> m_in;
    std::unique_ptr<Gateway::Port::Buffer> m_out;
    Gateway::Port::IoBufferImpl m_pair;
};

} // namespace kavex::fuzz
