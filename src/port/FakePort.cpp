/*
 * Fills the port interface with no line behind it: ReadWrite and Close are empty, and only
 * ClearBuffers touches the buffers' contents here.
 */
#include "port/FakePort.h"

#include <ostream>

#include "object/model/TypeCode.h"
#include "port/buffer/IoBuffer.h"

namespace Gateway::Port {

FakePort::FakePort(PortSetup* setup, IoBuffer* buffers) : m_setup(setup), m_buffers(buffers) {}

FakePort::~FakePort() = default;

int32_t FakePort::GetType() const
{
    return ::Gateway::Object::TypeCode::FakePort;
}

void FakePort::ClearBuffers()
{
    // The pair is used without a null check and must outlive the port.
    m_buffers->GetIn()->Clear();
    m_buffers->GetOut()->Clear();
}

void FakePort::Close(const std::string&) {}

Gateway::Port::Port::ServiceWait FakePort::GetServiceWait()
{
    return ServiceWait{-1, WaitForever};
}

void FakePort::ReadWrite() {}

void FakePort::Print(std::ostream& out) const
{
    out << "Fake port";
}

} // namespace Gateway::Port
