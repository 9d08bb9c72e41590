#include "port/VirtualPort.h"

#include <exception>
#include <ostream>
#include <sstream>

#include <log4cxx/logger.h>

#include "object/model/TypeCode.h"
#include "port/PortFactory.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/setup/PortSetup.h"
#include "system/ServiceStateWatch.h"
#include "system/time/Clock.h"

namespace Gateway::Port {

namespace {

// Holds nothing: a pushed byte is dropped and every read finds it empty.
class NothingBuffer final : public Buffer {
public:
    void Clear() override {}
    void ClearRaw() override {}
    bool PushRaw(uint8_t) override { return false; }
    uint32_t PopRaw() override { return 0; }
    void EraseRaw(uint32_t) override {}
    void Erase(uint32_t) override {}
    uint32_t Size() const override { return 0; }
    uint32_t Capacity() const override { return 0; }
    uint32_t at(uint32_t) const override { return 0; }
    uint32_t at(uint32_t) override { return 0; }
    bool Push(uint8_t) override { return false; }
    uint32_t Pop() override { return 0; }
    bool IsEmpty() const override { return true; }
};

// The first word of the child's text; empty when there is none.
std::string ChildWord(const SetupNode& node, const char* child)
{
    const XMLNode found = node.getChildNode(child);
    const char* text = found.isEmpty() ? nullptr : found.getText();
    std::string word;
    if (text != nullptr)
        std::istringstream(text) >> word;
    return word;
}

std::time_t NowSeconds()
{
    return System::MonotonicTv().tv_sec;
}

} // namespace

// The pair an unbound port answers, so that a channel that reads the in
// buffer of a port that is not open yet finds it empty (under its mutex) and
// a write goes nowhere.
struct VirtualPort::Unbound {
    libcpp::Communication::ThreadSafeBuffer in{new NothingBuffer};
    libcpp::Communication::ThreadSafeBuffer out{new NothingBuffer};
    IoBufferImpl pair{&in, &out};
};

VirtualPort::VirtualPort(Factory* factory, PortSetup* setup) : VirtualPort(factory, setup, nullptr) {}

VirtualPort::VirtualPort(Factory* factory, PortSetup* setup, IoBuffer* buffers)
    : m_factory(factory)
    , m_setup(setup)
    , m_buffers(buffers)
    , m_deadline(NowSeconds() + BindingDeadlineSeconds)
    , m_unbound(std::make_unique<Unbound>())
{
    if (setup) {
        m_name = ChildWord(setup->GetSetup(), "Name");
        if (m_name.empty())
            m_name = ChildWord(setup->GetSetup(), "Ref");
    }
}

VirtualPort::~VirtualPort() = default;

int32_t VirtualPort::GetType() const
{
    return ::Gateway::Object::TypeCode::VirtualPort;
}

PortSetup* VirtualPort::GetPortSetup()
{
    return m_setup.load();
}

const PortSetup* VirtualPort::GetPortSetup() const
{
    return m_setup.load();
}

IoBuffer* VirtualPort::GetIoBuffer()
{
    IoBuffer* bound = m_buffers.load();
    return bound ? bound : &m_unbound->pair;
}

bool VirtualPort::IsOpen()
{
    return IsBound();
}

bool VirtualPort::IsBound() const
{
    return m_buffers.load() != nullptr;
}

bool VirtualPort::HasGivenUp() const
{
    return m_givenUp.load();
}

void VirtualPort::ClearBuffers()
{
    if (IoBuffer* bound = m_buffers.load()) {
        bound->GetIn()->Clear();
        bound->GetOut()->Clear();
    }
}

void VirtualPort::Close(const std::string&) {}

IoBuffer* VirtualPort::BindableBuffers(Port& port)
{
    if (auto* virtualPort = dynamic_cast<VirtualPort*>(&port))
        return virtualPort->m_buffers.load();
    return port.GetIoBuffer();
}

Gateway::Port::Port::ServiceWait VirtualPort::GetServiceWait()
{
    // Bound or given up, a step has nothing left to do; unbound, the next
    // binding attempt follows after a short wait.
    if (m_buffers.load() || m_givenUp.load())
        return ServiceWait{-1, WaitForever};
    return ServiceWait{-1, BindingRetryMs};
}

void VirtualPort::ReadWrite()
{
    if (m_buffers.load() || m_givenUp.load())
        return;
    const SetupNode own = GetSetup();
    const std::string ref = ChildWord(own, "Ref");
    if (ref.empty() || m_factory == nullptr) {
        // Nothing names a port to bind to (a board's spare line): no later
        // attempt can bind either.
        m_givenUp.store(true);
        return;
    }
    try {
        const PortPtr found = m_factory->FindPort(ref);
        if (!found) {
            // Not made yet: the next service step tries again.
            if (m_deadline < NowSeconds())
                m_givenUp.store(true);
            return;
        }
        LOG4CXX_INFO(GetLogger(), "Found Port: " << *found);
        if (IoBuffer* theirs = BindableBuffers(*found)) {
            bool swap = false;
            try {
                swap = own.FindByAttribute("n", "swap-buffers", 1).GetAttribute<bool>("v");
            } catch (const std::exception&) {
                swap = false;
            }
            if (swap) {
                // A second access to the found port's line: its setup, its
                // loggers and its own two buffers.
                SetLogger(found->GetLogger());
                SetReadLogger(found->GetReadLogger());
                SetWriteLogger(found->GetWriteLogger());
                m_setup.store(found->GetPortSetup());
                m_buffers.store(m_factory->CreateIoBuffer(theirs->GetIn(), theirs->GetOut()));
            } else {
                // The far end of the found port: what it sends, this port
                // receives, and what this port sends arrives at it.
                m_buffers.store(m_factory->CreateIoBuffer(theirs->GetOut(), theirs->GetIn()));
            }
            // Bound: the port is open from now on.
            Gateway::System::ServiceStateChanged();
        }
    } catch (const std::exception&) {
        // Found but not bindable: the next service step tries again.
    }
    if (m_deadline < NowSeconds())
        m_givenUp.store(true);
}

void VirtualPort::Print(std::ostream& out) const
{
    out << "Virtual " << m_name;
}

} // namespace Gateway::Port
