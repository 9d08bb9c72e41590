#pragma once
// A fixed-size record of the binary setup file, kept as the bytes the file
// holds. Fields are decoded on each access: integers are little-endian, a
// 24-bit value takes three bytes (lowest first), floats are IEEE 754 single
// precision. Offsets are template arguments so that a field that does not fit
// into the record is a compile error, never a read past its end.
#include <cstddef>
#include <cstdint>
#include <cstring>

template <std::size_t Size>
struct CQv3SetupRecord {
    static constexpr std::size_t size = Size;

    uint8_t bytes[Size] = {};

    uint8_t* data() { return bytes; }
    const uint8_t* data() const { return bytes; }

    template <std::size_t Offset>
    uint8_t getByte() const
    {
        static_assert(Offset + 1 <= Size, "field outside the record");
        return bytes[Offset];
    }
    template <std::size_t Offset>
    void setByte(uint8_t value)
    {
        static_assert(Offset + 1 <= Size, "field outside the record");
        bytes[Offset] = value;
    }
    template <std::size_t Offset>
    uint16_t getWord() const
    {
        static_assert(Offset + 2 <= Size, "field outside the record");
        return static_cast<uint16_t>(bytes[Offset] | (bytes[Offset + 1] << 8));
    }
    template <std::size_t Offset>
    void setWord(uint16_t value)
    {
        static_assert(Offset + 2 <= Size, "field outside the record");
        bytes[Offset] = static_cast<uint8_t>(value & 0xFF);
        bytes[Offset + 1] = static_cast<uint8_t>(value >> 8);
    }
    template <std::size_t Offset>
    uint32_t getU24() const
    {
        static_assert(Offset + 3 <= Size, "field outside the record");
        return static_cast<uint32_t>(bytes[Offset]) | (static_cast<uint32_t>(bytes[Offset + 1]) << 8)
               | (static_cast<uint32_t>(bytes[Offset + 2]) << 16);
    }
    template <std::size_t Offset>
    uint32_t getU32() const
    {
        static_assert(Offset + 4 <= Size, "field outside the record");
        return getU24<Offset>() | (static_cast<uint32_t>(bytes[Offset + 3]) << 24);
    }
    template <std::size_t Offset>
    int32_t getInt32() const
    {
        return static_cast<int32_t>(getU32<Offset>());
    }
    template <std::size_t Offset>
    float getFloat() const
    {
        const uint32_t bits = getU32<Offset>();
        float value;
        static_assert(sizeof value == sizeof bits, "float is not 32 bits");
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    template <std::size_t Offset>
    bool getBit(unsigned bit) const
    {
        return ((getByte<Offset>() >> bit) & 1u) != 0;
    }
};
