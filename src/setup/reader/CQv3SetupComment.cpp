// The texts at the end of the binary setup file: the IEC 61850 texts of the
// object records and the compressed comment block with the object, device
// and port comments and an optional XML setup.
//
// Both come from outside the program (the setup tool, a remote download), so
// every step is bounded: the decoders read only the bytes they were given,
// the comment block is read into a buffer of fixed size and unpacked into
// one of fixed size, and a record index computed from a line number stores
// nothing unless it names a record that was read.
#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "setup/binary/SetupFileFrame.h"
#include "setup/reader/CQv3Setup.h"

namespace {

log4cxx::LoggerPtr UnzipCommentLogger()
{
    return log4cxx::Logger::getLogger("unzip");
}

// Unpacks one bzip2 stream (large-memory mode) into text, which may grow to
// limit bytes: the result of unpacking into a buffer of limit bytes, without
// holding the whole buffer when the text is short. Bytes after the end of
// the stream (the file's checksum word) are ignored. False for a damaged or
// truncated stream and for a text longer than limit.
bool Unpack(const char* data, unsigned int length, std::size_t limit, std::string& text)
{
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        return false;
    stream.next_in = const_cast<char*>(data);
    stream.avail_in = length;
    constexpr std::size_t kChunk = 65536;
    char chunk[kChunk];
    int result = BZ_OK;
    for (;;) {
        const std::size_t room = std::min(kChunk, limit - text.size());
        stream.next_out = chunk;
        stream.avail_out = static_cast<unsigned int>(room);
        result = BZ2_bzDecompress(&stream);
        text.append(chunk, room - stream.avail_out);
        if (result != BZ_OK)
            break;
        // No room left but the stream goes on: longer than the limit. No
        // input left: the stream is cut short.
        if (room == 0 || (stream.avail_in == 0 && stream.avail_out > 0)) {
            result = BZ_DATA_ERROR;
            break;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    return result == BZ_STREAM_END;
}

constexpr char kCr = '\r';
constexpr char kLf = '\n';

} // namespace

void CQv3Setup::decodeIec61850Texts()
{
    const std::vector<std::string> texts =
        Gateway::Setup::Frame::ReadIec61850Texts(m_iec61850Bytes.data(), m_iec61850Bytes.size());
    for (uint32_t key = 0; key < texts.size(); ++key)
        m_iec61850Texts[key] = texts[key];
}

void CQv3Setup::readCommentBlock(FILE* file, long iec61850End)
{
    // The word ten bytes before the end of the IEC 61850 block is where the
    // setup tool leaves its byte count; only the log shows it.
    if (iec61850End < 10 || std::fseek(file, iec61850End - 10, SEEK_SET) != 0) {
        LOG4CXX_INFO(UnzipCommentLogger(), "Comments not available");
        return;
    }
    uint8_t countBytes[2] = {0, 0};
    const std::size_t countRead = std::fread(countBytes, 1, sizeof countBytes, file);
    const uint16_t byteCount = countRead == 2 ? Gateway::Setup::Frame::Word(countBytes) : 0;
    LOG4CXX_TRACE(UnzipCommentLogger(), "byte count to unzip: " << byteCount);

    // The block runs to the end of the file; at most kCommentBufferSize bytes
    // of it are read, into a buffer released when the decoding ends.
    std::size_t available = 0;
    const long position = std::ftell(file);
    if (countRead == 2 && position >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        if (end > position)
            available = std::min(static_cast<std::size_t>(end - position), kCommentBufferSize);
        std::fseek(file, position, SEEK_SET);
    }
    std::unique_ptr<char[]> buffer(new char[available > 0 ? available : 1]);
    const std::size_t n = available > 0 ? std::fread(buffer.get(), 1, available, file) : 0;
    decodeCommentBytes(buffer.get(), n);
}

void CQv3Setup::decodeCommentBytes(const char* bytes, std::size_t n)
{
    std::size_t start = 0;
    bool found = false;
    for (std::size_t i = 0; i + 2 < n; ++i) {
        if (bytes[i] == 'B' && bytes[i + 1] == 'Z' && bytes[i + 2] == 'h') {
            start = i;
            found = true;
            break;
        }
    }
    if (!found) {
        LOG4CXX_INFO(UnzipCommentLogger(), "Comments not available");
        return;
    }
    LOG4CXX_TRACE(UnzipCommentLogger(), "found BZh i=" << start);

    std::string text;
    const unsigned int compressedLength = static_cast<unsigned int>(n - start);
    if (!Unpack(bytes + start, compressedLength, kUnpackedCommentSize, text)) {
        LOG4CXX_ERROR(UnzipCommentLogger(), "Failed to unpack comments.");
        return;
    }
    const std::size_t textLength = text.size();
    const float ratio = textLength > 0 ? static_cast<float>(compressedLength) / static_cast<float>(textLength) : 0.0f;
    LOG4CXX_TRACE(UnzipCommentLogger(), "comment size: " << compressedLength << " ratio: " << ratio);
    decodeCommentText(text.data(), textLength);
}

void CQv3Setup::decodeCommentText(const char* text, std::size_t length)
{
    const log4cxx::LoggerPtr logger = UnzipCommentLogger();

    // F: the number of formulas, one per distinct formula index.
    std::set<uint16_t> formulaIndexes;
    for (uint32_t m = 0; m < m_setupFormulaMembers.getMemberCount(); ++m)
        formulaIndexes.insert(m_setupFormulaMembers.getFormulaObjectIndex(m));
    const uint32_t F = static_cast<uint32_t>(formulaIndexes.size());
    const uint32_t O = m_setupObjects.getObjectCount();
    const uint32_t D = m_setupSubdevice.getSubdeviceCount();
    const uint32_t P = m_setupPorts.getPortCount();
    LOG4CXX_TRACE(logger, "formula count: " << F << " \nobject count: " << O << "\ndevice count: " << D);

    const Gateway::Setup::Frame::CommentLinePlan plan(O, F, D, P);
    auto storeLine = [&](uint32_t line, const std::string& comment) {
        using Plan = Gateway::Setup::Frame::CommentLinePlan;
        uint32_t record = 0;
        const Plan::Kind kind = plan.Of(line, record);
        switch (kind) {
        case Plan::kMainBoardObject:
        case Plan::kFormulaResult:
        case Plan::kObject:
            if (record < O) {
                LOG4CXX_TRACE(logger, (kind == Plan::kMainBoardObject ? "MDX IO object index: "
                                       : kind == Plan::kFormulaResult ? "formula object index: "
                                                                      : "object index: ")
                                          << record << " comment: " << comment);
                m_setupObjects.setComment(record, comment);
            }
            break;
        case Plan::kDevice:
            if (record < D)
                m_setupSubdevice.setComment(record, comment);
            break;
        case Plan::kPort:
            if (record < P)
                m_setupPorts.setComment(record, comment);
            break;
        case Plan::kNone: {
            // Past the records' lines: an object's unit.
            uint32_t object = 0;
            std::string unit;
            if (Gateway::Setup::Frame::ReadUnitLine(comment, object, unit) && object < O) {
                LOG4CXX_TRACE(logger, "object index: " << object << " unit: " << unit);
                m_setupObjects.setUnit(object, unit);
            }
            break;
        }
        case Plan::kFormulaLine: break;  // no record takes it
        }
    };

    static const char kSetupStart[] = "<Setup";
    static const char kSetupEndHead[] = "</Setu";
    constexpr std::size_t kMarker = 6;

    uint32_t line = 0;
    std::string current;
    std::string xml;
    bool insideXml = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (mIsExtractXML && i + kMarker <= length && std::memcmp(text + i, kSetupStart, kMarker) == 0) {
            LOG4CXX_TRACE(logger, "found XML section");
            insideXml = true;
            xml.push_back(c);
        } else if (c == 'p' && i + 1 < length && text[i + 1] == '>' && mIsExtractXML && i >= kMarker
                   && std::memcmp(text + i - kMarker, kSetupEndHead, kMarker) == 0) {
            xml.append("p>");
            LOG4CXX_TRACE(logger, "found XML section end");
            break;
        } else if (c == kCr && i + 1 < length && text[i + 1] == kLf && !insideXml) {
            storeLine(line, current);
            current.clear();
            ++line;
            ++i;  // the LF
        } else if (!insideXml) {
            current.push_back(c);
        } else {
            xml.push_back(c);
        }
    }

    if (insideXml) {
        LOG4CXX_DEBUG(logger, "Parse XML from binary file");
        XMLResults results{};
        m_xmlFromFile = SetupNode(XMLNode::parseString(xml.data(), xml.size(), "Setup", &results));
        // The parser's warnings (an element left open, say) keep the tree.
        if (results.error != eXMLErrorNone && results.error != eXMLWarnUnmatchedEndTag
            && results.error != eXMLWarnNoTagFound)
            LOG4CXX_ERROR(logger, "Failed to parse XML setup: " << XMLNode::getError(results.error));
        LOG4CXX_DEBUG(logger, "Parse XML from binary file - done");
    }
}
