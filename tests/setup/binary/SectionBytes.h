#pragma once
// Helpers of the binary setup section tests: bytes from hex text, an
// in-memory file to read sections from, a capture of what a section writes,
// and the checksum word sum computed here, independently of the sections.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HexBytes.h"

namespace sectiontest {

using ByteVector = std::vector<uint8_t>;

// "06 00 f4 01" -> {0x06, 0x00, 0xF4, 0x01}
inline ByteVector Hex(const std::string& text) { return kavex::test::HexOctets(text); }

// A read-only FILE over a copy of the bytes (fmemopen); never touches a disk.
class MemoryFile {
public:
    explicit MemoryFile(const ByteVector& bytes)
        : m_bytes(bytes)
    {
        // fmemopen refuses a zero size: an empty file is one byte, read at once.
        const std::size_t size = bytes.size();
        m_bytes.push_back(0);
        m_file = fmemopen(m_bytes.data(), size == 0 ? 1 : size, "rb");
        if (m_file != nullptr && size == 0) {
            std::fgetc(m_file);
        }
    }
    ~MemoryFile()
    {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    FILE* get() const { return m_file; }

private:
    ByteVector m_bytes;
    FILE* m_file = nullptr;
};

// Collects what is written to get() (open_memstream).
class WrittenBytes {
public:
    WrittenBytes() { m_file = open_memstream(&m_buffer, &m_size); }
    ~WrittenBytes()
    {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
        std::free(m_buffer);
    }
    WrittenBytes(const WrittenBytes&) = delete;
    WrittenBytes& operator=(const WrittenBytes&) = delete;

    FILE* get() const { return m_file; }
    ByteVector Bytes()
    {
        std::fflush(m_file);
        return ByteVector(m_buffer, m_buffer + m_size);
    }

private:
    FILE* m_file = nullptr;
    char* m_buffer = nullptr;
    std::size_t m_size = 0;
};

// The checksum contribution of bytes: their little-endian 16-bit words added
// modulo 65536 (an odd last byte is not a word).
inline uint16_t WordSum(const ByteVector& bytes)
{
    unsigned long sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += bytes[i] + 256ul * bytes[i + 1];
    }
    return static_cast<uint16_t>(sum % 65536);
}

inline ByteVector Concat(std::initializer_list<ByteVector> parts)
{
    ByteVector out;
    for (const ByteVector& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// n zero bytes with some set: Record(36, {{0, 0x80}, {3, 1}}).
inline ByteVector Record(std::size_t size, std::initializer_list<std::pair<std::size_t, uint8_t>> set)
{
    ByteVector out(size, 0);
    for (const auto& [offset, value] : set) {
        out.at(offset) = value;
    }
    return out;
}

} // namespace sectiontest
