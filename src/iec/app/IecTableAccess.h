#pragma once
// Typed views of the configuration values the object tables keep beside each
// object (three 32-bit words at most), read and written through the tables'
// own get and reconfigure operations whatever type they declare for them.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "iec/CConfigurationTable.h"

namespace IecTableAccess {

template <class T>
struct ConfArg;
template <class C, class R, class P, class T>
struct ConfArg<R (C::*)(P, T*)> {
    using type = T;
};
template <class C, class R, class P, class T>
struct ConfArg<R (C::*)(P, T*) const> {
    using type = T;
};

using DiConf = typename ConfArg<decltype(&CConfigurationEngine::getDiObjectConf)>::type;
using AiConf = typename ConfArg<decltype(&CConfigurationEngine::getAiObjectConf)>::type;
using CiConf = typename ConfArg<decltype(&CConfigurationEngine::getCiObjectConf)>::type;
using DoConf = typename ConfArg<decltype(&CConfigurationEngine::getDoObjectConf)>::type;

// Slave and master analog input: scale (or raw) minimum and maximum, sub-type.
struct AnalogConf {
    float min = 0.0f;
    float max = 0.0f;
    uint32_t subType = 0;
};

// Digital output. Master: octet 0 select-before-operate, octet 1 command type
// id. Slave: octet 1 the type id of the last command received, word 1 its
// QU, octet 0 of word 2 its originator address.
struct OutputConf {
    uint8_t word0[4] = {};
    uint32_t qualifier = 0;
    uint8_t word2[4] = {};
    bool select() const { return (word0[0] & 0x02) != 0 || word0[0] == 1; }
    uint8_t typeId() const { return word0[1]; }
    uint8_t originator() const { return word2[0]; }
};

template <class To, class From>
To Convert(const From& from)
{
    static_assert(std::is_trivially_copyable<From>::value && std::is_trivially_copyable<To>::value, "plain values");
    To to{};
    std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof(To) < sizeof(From) ? sizeof(To) : sizeof(From));
    return to;
}

inline uint32_t DiSubType(CConfigurationEngine& engine, uint32_t position)
{
    DiConf conf{};
    engine.getDiObjectConf(position, &conf);
    return Convert<uint32_t>(conf);
}

inline AnalogConf Analog(CConfigurationEngine& engine, uint32_t position)
{
    AiConf conf{};
    engine.getAiObjectConf(position, &conf);
    return Convert<AnalogConf>(conf);
}

inline OutputConf Output(CConfigurationEngine& engine, uint32_t position)
{
    DoConf conf{};
    engine.getDoObjectConf(position, &conf);
    return Convert<OutputConf>(conf);
}

inline void SetOutput(CConfigurationEngine& engine, uint32_t position, const OutputConf& value)
{
    DoConf conf = Convert<DoConf>(value);
    engine.reconfigureDoObject(position, conf);
}

} // namespace IecTableAccess
