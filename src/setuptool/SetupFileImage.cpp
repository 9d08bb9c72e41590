/*
 * Takes a binary setup file apart into its records, held as raw bytes by section, and puts such an
 * image together again. Cut checks the checksum, then slices off the general block, the records
 * its counts announce and the remaining tail. Assemble works the other way and derives the counts,
 * length word and checksum anew, so records can be added or removed without touching those fields.
 * RecordsOf and Keep map a section to its member for the two directions and have to agree.
 */
#include "setuptool/SetupFileImage.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;
namespace Frame = Gateway::Setup::Frame;

namespace {

// The two must be different objects: a vector cannot insert a range of its own elements.
void Append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

namespace {

// The records of one section as an image holds them.
std::vector<const Bytes*> RecordsOf(const SetupFileImage& image, Frame::Section section)
{
    // The pointers refer into the image and hold until its records change.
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
    // The main board filter and the modem have room for one record, a later one replacing it; the
    // other sections append and so keep the file's order.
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
    // Works on a copy, so the image stays as it is. The resize fills a short general block with
    // zeros and cuts a long one, which puts the first record at the fixed offset where Cut looks
    // for it.
    Bytes file = general;
    file.resize(L::GeneralRecord().size, 0);
    for (Frame::Section section : Frame::kSectionOrder)
        L::Set(Frame::CountField(section), file.data(), static_cast<uint32_t>(RecordsOf(*this, section).size()));
    for (Frame::Section section : Frame::kSectionOrder)
        for (const Bytes* r : RecordsOf(*this, section))
            Append(file, *r);
    Append(file, tail);
    // Two bytes of room for the checksum. The odd byte comes after them, where Cut finds it as the
    // last byte of a file of odd size.
    file.push_back(0);
    file.push_back(0);
    if (oddByte)
        file.push_back(*oddByte);
    // Halving rounds down, so the odd byte is not counted: 1001 bytes give 500 words.
    L::Set(L::General::fileLengthWords, file.data(), lengthWords.value_or(static_cast<uint16_t>(file.size() / 2)));
    // Comes last because the checksum has to match the finished bytes, the length word included.
    Frame::RepairChecksum(file.data(), file.size());
    return file;
}

SetupFileImage SetupFileImage::Cut(const Bytes& file)
{
    if (!Frame::HasValidChecksum(file.data(), file.size()))
        throw std::runtime_error("Bad configuration file checksum");
    // Records and tail end where the checksum starts, so a count that is too high throws instead
    // of taking checksum bytes for a record.
    const std::size_t end = Frame::ChecksumOffset(file.size());
    std::size_t at = 0;
    // Moves on after a full read alone: at 90 with the end at 100, a record of 16 bytes throws, as
    // 106 lies past the end.
    auto take = [&](std::size_t size, const char* what) {
        if (at + size > end)
            throw std::runtime_error(std::string("the file ends inside its ") + what);
        Bytes out(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        return out;
    };
    SetupFileImage image;
    // Has to be cut first, since the section plan is read from it.
    image.general = take(L::GeneralRecord().size, "general block");
    for (const Frame::SectionExtent& extent : Frame::SectionPlan(image.general.data()))
        for (uint32_t i = 0; i < extent.count; ++i)
            Keep(image, extent.section, take(extent.recordSize, Frame::SectionName(extent.section)));
    // Whatever the counts do not cover is kept, possibly nothing, so that Assemble can put it back
    // in the same place.
    image.tail.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end));
    if (file.size() % 2 != 0)
        image.oddByte = file.back();
    return image;
}

std::size_t SetupFileImage::FormulaCount() const
{
    // Several members can belong to one formula, so the set counts each index once: members with
    // the indexes 7, 7 and 9 make 2 formulas.
    std::set<uint32_t> distinct;
    for (const Bytes& m : formulaMembers)
        distinct.insert(L::Get(L::FormulaMember::formulaObjectIndex, m.data()));
    return distinct.size();
}

Frame::CommentLinePlan SetupFileImage::CommentPlan() const
{
    // The order is objects, formulas, subdevices, ports. All four are uint32_t, so the compiler
    // would not notice two being swapped.
    return Frame::CommentLinePlan(static_cast<uint32_t>(objects.size()), static_cast<uint32_t>(FormulaCount()),
                                  static_cast<uint32_t>(subdevices.size()), static_cast<uint32_t>(ports.size()));
}

} // namespace Gateway::SetupTool
