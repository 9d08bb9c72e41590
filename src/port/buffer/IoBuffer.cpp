#include "port/buffer/IoBuffer.h"

#include <ostream>

#include "object/model/TypeCode.h"

namespace Gateway::Port {

IoBuffer::~IoBuffer() = default;

int32_t IoBuffer::GetType() const
{
    return Gateway::Object::TypeCode::IoBuffer;
}

void IoBuffer::Print(std::ostream& out) const
{
    out << "in: " << *GetIn() << " out: " << *GetOut();
}

bool IoBuffer::PushOut(uint8_t byte)
{
    return GetOut()->Push(byte);
}

IoBufferImpl::IoBufferImpl(Buffer* in, Buffer* out) : mIn(in), mOut(out) {}

} // namespace Gateway::Port
