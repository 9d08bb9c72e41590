#pragma once
// A fixed-size record of the binary setup file, kept as the bytes the file
// holds. Fields are read and written through the record table
// (SetupRecordLayout.h), which says each field's place, width, bits and
// encoding once. The field is a template argument so that a field that does
// not fit into the record is a compile error, never a read past its end.
#include <cstddef>
#include <cstdint>

#include "setup/binary/SetupRecordLayout.h"

template <std::size_t Size>
struct CQv3SetupRecord {
    using Field = Gateway::Setup::Layout::Field;
    static constexpr std::size_t size = Size;

    uint8_t bytes[Size] = {};

    uint8_t* data() { return bytes; }
    const uint8_t* data() const { return bytes; }

    // The field's value (bit fields shifted down, addresses as a.b.c.d).
    template <const Field& F>
    uint32_t get() const
    {
        static_assert(F.offset + F.width <= Size, "field outside the record");
        return Gateway::Setup::Layout::Get(F, bytes);
    }
    // A one-bit field (or any field) as a flag: not zero.
    template <const Field& F>
    bool is() const
    {
        return get<F>() != 0;
    }
    template <const Field& F>
    float getFloat() const
    {
        static_assert(F.offset + F.width <= Size, "field outside the record");
        return Gateway::Setup::Layout::GetFloat(F, bytes);
    }
    template <const Field& F>
    void set(uint32_t value)
    {
        static_assert(F.offset + F.width <= Size, "field outside the record");
        Gateway::Setup::Layout::Set(F, bytes, value);
    }
    // Every field of the record's layout at its default.
    void setDefault(const Gateway::Setup::Layout::RecordLayout& layout)
    {
        if (layout.size == Size)
            layout.Default(bytes);
    }
};
