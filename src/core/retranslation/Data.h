#pragma once
// Remote setup and maintenance messages: requests and answers that the IEC
// 60870-5-101/104 data layers and the gateway core exchange through the
// translator's queues. Every message knows its type number (1 to 10) and the
// endpoint that sent it.
#include <cstdint>

#include "object/model/BaseObject.h"
#include "object/model/Streamable.h"

namespace Retranslation2 {

// An endpoint of retranslation: the gateway core or one protocol instance.
// Handles are compared by value and never dereferenced here.
using Target = void*;

class Data : public Gateway::Object::BaseObject, public Gateway::Object::Streamable {
public:
    // The message type: 1 reset, 2/3/9 read requests, 4/5/6/10 setup or log
    // bytes, 7/8 I/O-module values.
    virtual uint32_t GetDataType() const = 0;
    virtual Target GetSource() const = 0;
    virtual void SetSource(Target source) = 0;
};

template <uint32_t N>
class DataTemplate : public Data {
public:
    uint32_t GetDataType() const override { return N; }
    Target GetSource() const override { return m_source; }
    void SetSource(Target source) override { m_source = source; }

private:
    Target m_source = nullptr;
};

} // namespace Retranslation2
