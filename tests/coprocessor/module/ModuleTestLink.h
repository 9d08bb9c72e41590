#pragma once
// The port buffers of one link or tunnelled port in the time module tests.
#include <memory>

#include "ModuleTestBytes.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"

namespace kavex::test::module {

// What the far end sent arrives in `in`, what our side writes goes to `out`.
struct LinkBuffers {
    std::unique_ptr<Gateway::Port::Buffer> in{
        new libcpp::Communication::ThreadSafeBuffer(new Gateway::Port::CircularBufferTemplate<2048>)};
    std::unique_ptr<Gateway::Port::Buffer> out{
        new libcpp::Communication::ThreadSafeBuffer(new Gateway::Port::CircularBufferTemplate<2048>)};
    Gateway::Port::IoBufferImpl io{in.get(), out.get()};

    void ModuleSends(const ByteVector& line)
    {
        for (uint8_t byte : line)
            in->Push(byte);
    }
    // Takes everything written so far.
    ByteVector Sent() { return Take(*out); }
    ByteVector Received() { return Take(*in); }

    static ByteVector Take(Gateway::Port::Buffer& buffer)
    {
        ByteVector bytes;
        while (!buffer.IsEmpty())
            bytes.push_back(static_cast<uint8_t>(buffer.Pop()));
        return bytes;
    }
};

} // namespace kavex::test::module
