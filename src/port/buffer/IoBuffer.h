#pragma once
// The pair of byte buffers of one port: the in buffer receives the bytes that
// arrive on the line, the out buffer holds the bytes waiting to be sent.
#include <cstdint>

#include "object/model/BaseObject.h"
#include "object/model/Streamable.h"
#include "port/buffer/Buffer.h"

namespace Gateway::Port {

class IoBuffer : public Object::BaseObject, public Object::Streamable
{
public:
    // Destroys nothing but the pair itself.
    ~IoBuffer() override;

    // TypeCode::IoBuffer.
    int32_t GetType() const override;

    virtual Buffer* GetIn() = 0;
    virtual const Buffer* GetIn() const = 0;
    virtual Buffer* GetOut() = 0;
    virtual const Buffer* GetOut() const = 0;

    // "in: <in buffer> out: <out buffer>", each buffer in its own printed form.
    void Print(std::ostream& out) const override;

    // Pushes the byte into the out buffer; false when a full ring had to
    // overwrite its oldest byte.
    bool PushOut(uint8_t byte);
};

// A pair of two buffers made elsewhere (thread-safe buffers, which lock every
// operation themselves); it neither owns nor locks them.
class IoBufferImpl final : public IoBuffer
{
public:
    IoBufferImpl(Buffer* in, Buffer* out);

    Buffer* GetIn() override { return mIn; }
    const Buffer* GetIn() const override { return mIn; }
    Buffer* GetOut() override { return mOut; }
    const Buffer* GetOut() const override { return mOut; }

private:
    Buffer* const mIn;
    Buffer* const mOut;
};

} // namespace Gateway::Port
