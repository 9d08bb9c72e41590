#include "setuptool/SetupFileImage.h"

#include <algorithm>
#include <cstring>

#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;
namespace Frame = Gateway::Setup::Frame;

namespace {

void Append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

namespace {

// The records of one section as an image holds them.
std::vector<const Bytes*> RecordsOf(const SetupFileImage& image, Frame::Section section)
{
    auto all = [](const std::vector<Bytes>& records) {
        std::vector<const Bytes*> out;
        for (const Bytes& r : records)
            out.push_back(&r);
        return out;
    };
    switch (section) {
    case Frame::Section::MainBoardFilter:
        return image.mainBoardFilter ? std::vector<const Bytes*>{&*image.mainBoardFilter} : std::vector<const Bytes*>{};
    case Frame::Section::DidoFilters: return all(image.didoFilters);
    case Frame::Section::Modem:
        return image.modem ? std::vector<const Bytes*>{&*image.modem} : std::vector<const Bytes*>{};
    case Frame::Section::Ports: return all(image.ports);
    case Frame::Section::Subdevices: return all(image.subdevices);
    case Frame::Section::Objects: return all(image.objects);
    case Frame::Section::FormulaMembers: return all(image.formulaMembers);
    case Frame::Section::TcpIp: return all(image.tcpIp);
    }
    return {};
}

// Keeps one record cut from a file in its section of the image.
void Keep(SetupFileImage& image, Frame::Section section, Bytes record)
{
    switch (section) {
    case Frame::Section::MainBoardFilter: image.mainBoardFilter = std::move(record); break;
    case Frame::Section::DidoFilters: image.didoFilters.push_back(std::move(record)); break;
    case Frame::Section::Modem: image.modem = std::move(record); break;
    case Frame::Section::Ports: image.ports.push_back(std::move(record)); break;
    case Frame::Section::Subdevices: image.subdevices.push_back(std::move(record)); break;
    case Frame::Section::Objects: image.objects.push_back(std::move(record)); break;
    case Frame::Section::FormulaMembers: image.formulaMembers.push_back(std::move(record)); break;
    case Frame::Section::TcpIp: image.tcpIp.push_back(std::move(record)); break;
    }
}

} // namespace

Bytes SetupFileImage::Assemble(std::optional<uint16_t> lengthWords) const
{
    Bytes file = general;
    file.resize(L::GeneralRecord().size, 0);
    for (Frame::Section section : Frame::kSectionOrder)
        L::Set(Frame::CountField(section), file.data(), static_cast<uint32_t>(RecordsOf(*this, section).size()));
    for (Frame::Section section : Frame::kSectionOrder)
        for (const Bytes* r : RecordsOf(*this, section))
            Append(file, *r);
    Append(file, tail);
    file.push_back(0);
    file.push_back(0);
    if (oddByte)
        file.push_back(*oddByte);
    L::Set(L::General::fileLengthWords, file.data(), lengthWords.value_or(static_cast<uint16_t>(file.size() / 2)));
    Frame::RepairChecksum(file.data(), file.size());
    return file;
}

SetupFileImage SetupFileImage::Cut(const Bytes& file)
{
    if (!Frame::HasValidChecksum(file.data(), file.size()))
        throw std::runtime_error("Bad configuration file checksum");
    const std::size_t end = Frame::ChecksumOffset(file.size());
    std::size_t at = 0;
    auto take = [&](std::size_t size, const char* what) {
        if (at + size > end)
            throw std::runtime_error(std::string("the file ends inside its ") + what);
        Bytes out(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        return out;
    };
    SetupFileImage image;
    image.general = take(L::GeneralRecord().size, "general block");
    for (const Frame::SectionExtent& extent : Frame::SectionPlan(image.general.data()))
        for (uint32_t i = 0; i < extent.count; ++i)
            Keep(image, extent.section, take(extent.recordSize, Frame::SectionName(extent.section)));
    image.tail.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end));
    if (file.size() % 2 != 0)
        image.oddByte = file.back();
    return image;
}

Bytes SetupTail::Encode(std::size_t recordsSize) const
{
    Bytes tail = Frame::Iec61850Block(Frame::Iec61850Texts(iec61850Texts));
    if (!commentText.empty())
        Append(tail, Frame::CommentBlock(Frame::CompressComment(commentText, blockSize)));
    if ((recordsSize + tail.size()) % 2 != 0)
        tail.push_back(0);
    return tail;
}

namespace {

using CommentLines = Frame::CommentLinePlan;

std::string Find(const std::map<uint32_t, std::string>& comments, uint32_t index)
{
    auto entry = comments.find(index);
    return entry == comments.end() ? std::string() : entry->second;
}

} // namespace

std::string CommentText(std::size_t objectCount, std::size_t formulaCount, std::size_t deviceCount,
                        std::size_t portCount, const std::map<uint32_t, std::string>& objectComments,
                        const std::map<uint32_t, std::string>& deviceComments,
                        const std::map<uint32_t, std::string>& portComments, const std::string& extra)
{
    const CommentLines layout(static_cast<uint32_t>(objectCount), static_cast<uint32_t>(formulaCount),
                              static_cast<uint32_t>(deviceCount), static_cast<uint32_t>(portCount));
    const uint32_t lineCount = std::min<uint32_t>(layout.LineCount(), 4000000);
    std::string text;
    for (uint32_t line = 0; line < lineCount; ++line) {
        uint32_t index = 0;
        switch (layout.Of(line, index)) {
        case CommentLines::kMainBoardObject:
        case CommentLines::kFormulaResult:
        case CommentLines::kObject: text += Find(objectComments, index); break;
        case CommentLines::kFormulaLine: text += "formula " + std::to_string(line - layout.FirstFormulaLine()); break;
        case CommentLines::kDevice: text += Find(deviceComments, index); break;
        case CommentLines::kPort: text += Find(portComments, index); break;
        case CommentLines::kNone: break;
        }
        text += "\r\n";
    }
    return text + extra;
}

void ReadCommentText(const std::string& text, std::size_t objectCount, std::size_t formulaCount,
                     std::size_t deviceCount, std::size_t portCount, std::map<uint32_t, std::string>& objectComments,
                     std::map<uint32_t, std::string>& deviceComments, std::map<uint32_t, std::string>& portComments,
                     std::string& xml)
{
    const CommentLines layout(static_cast<uint32_t>(objectCount), static_cast<uint32_t>(formulaCount),
                              static_cast<uint32_t>(deviceCount), static_cast<uint32_t>(portCount));
    const std::size_t xmlStart = text.find("<Setup");
    const std::size_t linesEnd = xmlStart == std::string::npos ? text.size() : xmlStart;
    uint32_t line = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < linesEnd; ++i) {
        if (text[i] != '\r' || text[i + 1] != '\n')
            continue;
        const std::string value = text.substr(start, i - start);
        uint32_t index = 0;
        switch (layout.Of(line, index)) {
        case CommentLines::kMainBoardObject:
        case CommentLines::kFormulaResult:
        case CommentLines::kObject:
            if (index < objectCount)
                objectComments[index] = value;
            break;
        case CommentLines::kDevice:
            if (index < deviceCount)
                deviceComments[index] = value;
            break;
        case CommentLines::kPort:
            if (index < portCount)
                portComments[index] = value;
            break;
        default: break;
        }
        ++line;
        ++i;
        start = i + 1;
    }
    xml.clear();
    if (xmlStart != std::string::npos) {
        const std::size_t end = text.find("</Setup>", xmlStart);
        xml = end == std::string::npos ? text.substr(xmlStart) : text.substr(xmlStart, end + 8 - xmlStart);
    }
}

Bytes Compress(const std::string& text, int blockSize)
{
    return Frame::CompressComment(text, blockSize);
}

std::optional<std::string> Decompress(const uint8_t* data, std::size_t size)
{
    return Frame::DecompressComment(data, size);
}

} // namespace Gateway::SetupTool
