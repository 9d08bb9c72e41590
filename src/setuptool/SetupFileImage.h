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

#include "setup/binary/SetupFileFrame.h"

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

    // The formulas: the distinct formula indexes of the member records.
    std::size_t FormulaCount() const;
    // The comment text's line plan of these records.
    Gateway::Setup::Frame::CommentLinePlan CommentPlan() const;
};

} // namespace Gateway::SetupTool
