#pragma once
// A binary setup file cut into its sections: the general block, the optional
// main-board filter, DIDO filter and modem blocks, the port, subdevice,
// object, formula member and TCP/IP records, and the tail (the IEC 61850
// block, the comment block and a pad byte) before the checksum word. The
// sections are kept as the file's bytes, so a file cut and assembled again is
// byte for byte the file.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Gateway::SetupTool {

using Bytes = std::vector<uint8_t>;

struct SetupFileImage {
    Bytes general;  // 64 bytes
    std::optional<Bytes> mainBoardFilter;
    std::vector<Bytes> didoFilters;
    std::optional<Bytes> modem;
    std::vector<Bytes> ports;
    std::vector<Bytes> subdevices;
    std::vector<Bytes> objects;
    std::vector<Bytes> formulaMembers;
    std::vector<Bytes> tcpIp;
    // The bytes between the last record and the checksum word.
    Bytes tail;
    // A file of odd length: its last byte, which belongs to no word.
    std::optional<uint8_t> oddByte;

    // The general block's counts and presence bits from the sections, the
    // length word (unless lengthWords is given) and the checksum word.
    Bytes Assemble(std::optional<uint16_t> lengthWords = std::nullopt) const;
    // Cuts a file by the counts of its general block. Throws
    // std::runtime_error for a bad checksum or a section shorter than its
    // count announces.
    static SetupFileImage Cut(const Bytes& file);
};

// The tail of a file: the IEC 61850 block (a word count, then the texts,
// each a length byte and its bytes, padded to whole words), then the comment
// block: a word holding the size of the compressed text and the bzip2 stream
// of the text, then a pad byte when the file would be odd.
struct SetupTail {
    std::vector<std::string> iec61850Texts;  // for object records 0, 1, ...
    std::string commentText;                 // empty: no comment block
    int blockSize = 9;                       // bzip2 block size, 1 to 9
    Bytes Encode(std::size_t recordsSize) const;
};

// The comment text of a setup: one line per object, device and port, laid out
// as the gateway reads them (see CQv3SetupComment), then extra (the XML setup).
std::string CommentText(std::size_t objectCount, std::size_t formulaCount, std::size_t deviceCount,
                        std::size_t portCount, const std::map<uint32_t, std::string>& objectComments,
                        const std::map<uint32_t, std::string>& deviceComments,
                        const std::map<uint32_t, std::string>& portComments, const std::string& extra);

// The comments a comment text gives, by the same layout; the XML setup it
// carries (from "<Setup" to "</Setup>") into xml.
void ReadCommentText(const std::string& text, std::size_t objectCount, std::size_t formulaCount,
                     std::size_t deviceCount, std::size_t portCount, std::map<uint32_t, std::string>& objectComments,
                     std::map<uint32_t, std::string>& deviceComments, std::map<uint32_t, std::string>& portComments,
                     std::string& xml);

Bytes Compress(const std::string& text, int blockSize);
// The text of a bzip2 stream (bytes after its end are ignored); nullopt when
// it does not decompress.
std::optional<std::string> Decompress(const uint8_t* data, std::size_t size);

} // namespace Gateway::SetupTool
