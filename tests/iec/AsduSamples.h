#pragma once
// Sample ASDUs of every standard type our 101/104 codec accepts, built with
// our encoder, for the outside judges (tshark, lib60870) and the fuzz seeds.
#include <cstdint>
#include <vector>

#include "iec/C101Data.h"

namespace kavex::test::iec {

// One field-length combination of the 101/104 ASDU.
struct AsduFormat {
    uint8_t originatorLength;  // 0: one-octet cause, 1: two-octet cause
    uint32_t commonLength;
    int32_t objectLength;
};

inline std::vector<AsduFormat> AllFormats()
{
    std::vector<AsduFormat> formats;
    for (uint8_t o : {0, 1})
        for (uint32_t c : {1u, 2u})
            for (int32_t a : {1, 2, 3})
                formats.push_back({o, c, a});
    return formats;
}

// The standard type ids of the codec (the private redirection type 128 is
// known to no outside judge).
inline std::vector<uint8_t> StandardTypes()
{
    return {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 30, 31, 32, 34, 35, 36, 37,
            45, 46, 47, 48, 49, 50, 58, 59, 60, 70, 100, 103, 105, 107, 110};
}

// A value and a quality octet that the standard allows for the type.
struct SampleObject {
    uint32_t value;
    uint32_t quality;
};

inline SampleObject SampleFor(uint8_t type, uint32_t i)
{
    switch (type) {
    case 1: case 2: case 30: return {0, i % 2};                        // SIQ
    case 3: case 4: case 31: return {0, 1 + i % 2};                    // DIQ
    case 5: case 6: case 32: return {static_cast<uint32_t>(5 + i), 0}; // VTI, QDS
    case 9: case 10: case 34: case 11: case 12: case 35: return {0x1234u + i, 0};
    case 13: case 14: case 36: return {0x41200000u + (i << 16), 0};    // 10.0, 10.x
    case 15: case 16: case 37: return {12345u + i, i % 32};            // counter, sequence number
    case 45: case 58: return {0, 1};                                   // SCO ON
    case 46: case 59: return {0, 2};                                   // DCO ON
    case 47: case 60: return {0, 2};                                   // RCO higher
    case 48: case 49: return {0x0100u + i, 0};                         // set-point, QOS 0
    case 50: return {0x41200000u, 0};
    case 70: return {0, 0};                                            // COI: local power on
    case 100: return {20, 0};                                          // QOI: station
    case 105: return {1, 0};                                           // QRP: general reset
    case 107: return {0x55AA, 0};                                      // TSC
    case 110: return {0x0100u, 1};                                     // NVA, QPM threshold
    default: return {0, 0};
    }
}

// A cause that the standard names for the type in its usual direction.
inline uint8_t CauseFor(uint8_t type)
{
    if (type == 70)
        return 4;
    if (type < 45)
        return 3;
    return 6;
}

// Whether a sequence of objects (SQ = 1) makes sense for the type.
inline bool SequenceAllowed(uint8_t type) { return type < 45; }

// Commands, system and parameter ASDUs carry exactly one object.
inline uint32_t ObjectsFor(uint8_t type, bool sequence)
{
    if (type >= 45)
        return 1;
    return sequence ? 3 : 2;
}

constexpr uint32_t kSampleCommonAddress1 = 0x5A;
constexpr uint32_t kSampleCommonAddress2 = 0x1234;

inline uint32_t SampleCommonAddress(const AsduFormat& f)
{
    return f.commonLength == 1 ? kSampleCommonAddress1 : kSampleCommonAddress2;
}

inline uint32_t SampleObjectAddress(const AsduFormat& f, uint32_t i)
{
    uint32_t base = f.objectLength == 1 ? 0x40 : f.objectLength == 2 ? 0x4321 : 0x123456;
    return base + i;
}

// An ASDU of count objects of the type in the format, with the time tag
// 2020-03-15 10:20:30.456.
inline C101Data SampleAsdu(uint8_t type, const AsduFormat& f, uint32_t count, bool sequence)
{
    C101Data m;
    m.newMessage(type, sequence, f.originatorLength, CauseFor(type), SampleCommonAddress(f), f.commonLength,
                 f.objectLength, 7);
    for (uint32_t i = 0; i < count; ++i) {
        SampleObject s = SampleFor(type, i);
        m.addObject(SampleObjectAddress(f, i), s.value, s.quality, 20, 3, 15, 10, 20, 30, 456, false);
    }
    return m;
}

} // namespace kavex::test::iec
