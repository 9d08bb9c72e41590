#pragma once
// Common base of the section classes of the binary setup file. Each section
// keeps its bytes as the file holds them, reads them from an open file, writes
// them back answering the 16-bit sum of the words written (the file's checksum
// is the frame's seed plus the sum of all its earlier words, see
// SetupFileFrame.h) and decodes its fields on request. The sections are filled and read by the configuration pass on one
// thread and take no locks.
#include <cstddef>
#include <cstdint>
#include <cstdio>

class CQv3SetupBase {
public:
    CQv3SetupBase() = default;
    virtual ~CQv3SetupBase();

    // Reads length bytes with one buffered read; true only when exactly length
    // bytes were read. A null file reads nothing.
    static bool readBytes(FILE* file, void* buffer, std::size_t length);
    // Writes the length bytes (the write's result is not checked: a short
    // write shows as a bad checksum when the file is read back) and answers
    // the sum, modulo 65536, of the length/2 little-endian words of data; an
    // odd trailing byte is written but not summed.
    static uint16_t writeBytes(FILE* file, const uint8_t* data, std::size_t length);
    // Copies the first destinationLength bytes of source; false, copying
    // nothing, when source holds fewer.
    static bool copyBytes(const uint8_t* source, std::size_t sourceLength, uint8_t* destination,
                          std::size_t destinationLength);
    // The sum, modulo 65536, of the length/2 little-endian words of data.
    static uint16_t wordSum(const uint8_t* data, std::size_t length);
};
