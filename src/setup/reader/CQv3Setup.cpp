// Reading, checking, version-updating and writing the binary setup file, the
// default setup, raw access to setup images, and the hardware-description
// settings of the setup object.
#include "setup/reader/CQv3Setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <log4cxx/logger.h>

#include "object/log/NErrorLogger.h"
#include "object/settings/BuildNumber.h"
#include "port/setup/VirtualPortSetup.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/reader/ReplacingFileWriter.h"
#include "system/time/Clock.h"

namespace {

log4cxx::LoggerPtr UnzipLogger()
{
    return log4cxx::Logger::getLogger("unzip");
}

uint16_t BuildVersion()
{
    return static_cast<uint16_t>(GetBuildNumber());
}

uint16_t WordAt(const uint8_t* data, std::size_t word)
{
    return static_cast<uint16_t>(data[2 * word] | (data[2 * word + 1] << 8));
}

void PutWord(FILE* file, uint16_t word)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
    std::fwrite(bytes, 1, sizeof bytes, file);
}

// Closes a file when the scope ends, whichever way it is left.
class FileCloser {
public:
    explicit FileCloser(FILE* file) : m_file(file) {}
    ~FileCloser() { close(); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    void close()
    {
        if (m_file != nullptr)
            std::fclose(m_file);
        m_file = nullptr;
    }

private:
    FILE* m_file;
};

// Opens a setup file for binary reading. Only a regular file is read: a
// directory would read as an empty file (and fail the checksum), a FIFO would
// block the open until a writer came, a device could read for ever. Null with
// regular = false when the path names something else, null with regular =
// true when it cannot be opened.
FILE* OpenRegularFile(const char* path, bool& regular)
{
    regular = true;
    if (path == nullptr)
        return nullptr;
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        regular = false;
        ::close(descriptor);
        return nullptr;
    }
    FILE* file = ::fdopen(descriptor, "rb");
    if (file == nullptr)
        ::close(descriptor);
    return file;
}

// Writes the file at path through a replacing writer, so that a failed write
// leaves the file as it was, and syncs the disks once the new file is in
// place. False when the file could not be made, write answered false or the
// file could not be put in place.
bool ReplaceFile(const char* path, const std::function<bool(FILE*)>& write)
{
    ReplacingFileWriter writer(path);
    FILE* file = writer.file();
    if (file == nullptr || !write(file) || !writer.commit())
        return false;
    Gateway::System::GetClock().Sync();
    return true;
}

// Writes a setup file at path: the general block, what writeBody writes (it
// answers the sum of its words) and the checksum word.
bool WriteSetupFile(const char* path, const CQv3SetupGeneral& general, const std::function<uint16_t(FILE*)>& writeBody)
{
    return ReplaceFile(path, [&](FILE* file) {
        uint16_t sum = static_cast<uint16_t>(Gateway::Setup::Frame::kChecksumSeed + general.writeToFile(file));
        sum = static_cast<uint16_t>(sum + writeBody(file));
        PutWord(file, sum);
        return true;
    });
}

// Gives a section back its freshly constructed state: no records, no
// comments, no registered port setups. (Not every section can be assigned.)
template <class Section>
void Renew(Section& section)
{
    section.~Section();
    new (&section) Section();
}

} // namespace

CQv3Setup::CQv3Setup() = default;

CQv3Setup::~CQv3Setup()
{
    m_serialPortFinders.clear();
}

// ---- Setup model root ----

uint8_t CQv3Setup::getGeneralField60() const
{
    return m_setupGeneral.getGeneralField60();
}

bool CQv3Setup::isGpsSyncEnabled() const
{
    return m_setupGeneral.isGpsSyncEnabled();
}

bool CQv3Setup::isGeneralBit0Clear() const
{
    return m_setupGeneral.isBit0Clear();
}

uint8_t CQv3Setup::getGpsPort() const
{
    return m_setupGeneral.getGpsPort();
}

std::unique_ptr<Gateway::Port::PortSetup> CQv3Setup::createPortSetup(uint32_t portIndex)
{
    CQv3SetupPort::SPortSetup* record = m_setupPorts.GetPortSetupStruct(portIndex);
    if (record == nullptr)
        throw std::out_of_range("CQv3Setup::createPortSetup port index " + std::to_string(portIndex)
                                + " >= port count");
    if (record->getPortUse() == CQv3SetupPort::SPortSetup::kTcpIp)
        return m_setupPorts.takeTcpIpConfig(portIndex);

    std::unique_ptr<Gateway::Port::PortSetup> serial = m_setupPorts.createSerialPortSetup(portIndex);
    if (isVirtualPort(static_cast<int>(m_setupPorts.getPhysicalPortId(portIndex) + 1)))
        return std::make_unique<Gateway::Port::VirtualPortSetup>(serial.release());
    return serial;
}

CSetupChannel* CQv3Setup::getAuxiliaryChannel()
{
    return nullptr;
}

// ---- Reading ----

bool CQv3Setup::VerifyChecksum(FILE* file, uint16_t* checksum)
{
    if (file == nullptr)
        return false;
    Gateway::Setup::Frame::ChecksumTest test;
    uint8_t buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        test.Add(buffer, got);
    if (checksum != nullptr)
        *checksum = test.Last();
    return test.Passes();
}

bool CQv3Setup::VerifyChecksum(const uint8_t* data, std::size_t length)
{
    return Gateway::Setup::Frame::HasValidChecksum(data, length);
}

bool CQv3Setup::ReadSetupFromBinaryFile(const char* path)
{
    bool regular = true;
    FILE* file = OpenRegularFile(path, regular);
    if (!regular)
        throw FailedToOpenFile("Failed to open file: not a regular file");
    if (file == nullptr)
        throw FailedToOpenFile("Failed to open file");
    return readOpenedFile(file, path);
}

bool CQv3Setup::ReadSetupFromMemory(const uint8_t* data, std::size_t length)
{
    // An image without a whole word cannot pass the checksum test (and a
    // memory stream of no bytes cannot be opened).
    if (data == nullptr || length < 2)
        throw std::runtime_error("Bad configuration file checksum");
    FILE* file = ::fmemopen(const_cast<uint8_t*>(data), length, "rb");
    if (file == nullptr)
        throw FailedToOpenFile("Failed to open file");
    return readOpenedFile(file, nullptr);
}

bool CQv3Setup::readOpenedFile(FILE* file, const char* versionPath)
{
    FileCloser closer(file);

    uint16_t checksum = 0;
    if (!VerifyChecksum(file, &checksum))
        throw std::runtime_error("Bad configuration file checksum");
    std::rewind(file);
    readSections(file);
    closer.close();
    LOG4CXX_INFO(UnzipLogger(), "Closed file");

    m_checksum = checksum;
    m_hasChecksum = true;
    updateVersion(versionPath);
    LOG4CXX_TRACE(UnzipLogger(), "Finished");
    return true;
}

void CQv3Setup::clearSections()
{
    m_hasChecksum = false;
    m_checksum = 0;
    // The port section's TCP/IP port setups point to the interfaces, so they
    // go first.
    Renew(m_setupPorts);
    m_interfaces.clear();
    Renew(m_setupGeneral);
    Renew(m_setupMdxMainBoardFilters);
    Renew(m_setupDidoDeviceFilters);
    Renew(m_setupModem);
    Renew(m_setupSubdevice);
    Renew(m_setupObjects);
    Renew(m_setupFormulaMembers);
    m_iec61850Bytes.clear();
    m_iec61850Texts.clear();
    m_xmlFromFile = SetupNode();
    m_root = SetupNode();
    m_nodesById.clear();
    m_recordObjects.clear();
    m_buildRecordsReleased = false;
    m_slaveObjectComments.reset();
    m_firstSlaveLinks.reset();
}

struct CQv3Setup::SectionAccess {
    // Reads count records; false when the file ends before them.
    std::function<bool(FILE*, uint32_t count)> read;
    // Writes count records and answers the sum of their words.
    std::function<uint16_t(FILE*, uint32_t count)> write;
    // The text a failed read throws.
    const char* readFailure;
};

CQv3Setup::SectionAccess CQv3Setup::sectionAccess(Gateway::Setup::Frame::Section section)
{
    // A section of count records, read at once and written one by one.
    auto records = [](auto& records, const char* readFailure) {
        return SectionAccess{[&records](FILE* file, uint32_t count) { return records.readFromFile(file, count); },
                             [&records](FILE* file, uint32_t count) {
                                 uint16_t sum = 0;
                                 for (uint32_t i = 0; i < count; ++i)
                                     sum = static_cast<uint16_t>(sum + records.writeToFile(file, i));
                                 return sum;
                             },
                             readFailure};
    };
    // A block that the general block announces (count 1) or leaves out (0).
    auto block = [](auto& block, const char* readFailure) {
        return SectionAccess{
            [&block](FILE* file, uint32_t count) { return count == 0 || block.readFromFile(file); },
            [&block](FILE* file, uint32_t count) { return count == 0 ? uint16_t{0} : block.writeToFile(file); },
            readFailure};
    };

    using Gateway::Setup::Frame::Section;
    switch (section) {
    case Section::MainBoardFilter:
        return block(m_setupMdxMainBoardFilters, "m_setupMdxMainBoardFilters.readFromFile() FAILED!");
    case Section::DidoFilters:
        return records(m_setupDidoDeviceFilters, "m_setupDidoDeviceFilters.readFromFile() FAILED!");
    case Section::Modem:
        return block(m_setupModem, "m_setupModem.readFromFile() FAILED!");
    case Section::Ports:
        return records(m_setupPorts, "m_setupPorts.readFromFile() FAILED!");
    case Section::Subdevices:
        return records(m_setupSubdevice, "m_setupSubdevice.readFromFile() FAILED!");
    case Section::Objects:
        return records(m_setupObjects, "m_setupObjects.readFromFile() FAILED!");
    case Section::FormulaMembers:
        return records(m_setupFormulaMembers, "m_setupFormulaMembers.readFromFile() FAILED!");
    case Section::TcpIp:
        break;
    }
    // The TCP/IP records belong to the port section, which writes every one
    // it holds.
    return SectionAccess{[this](FILE* file, uint32_t count) {
                             for (uint32_t i = 0; i < count; ++i) {
                                 CQv3SetupPort::STcpIpSetup record;
                                 if (!CQv3SetupBase::readBytes(file, record.data(), CQv3SetupPort::STcpIpSetup::size))
                                     return false;
                                 m_setupPorts.addTcpIp(record);
                             }
                             return true;
                         },
                         [this](FILE* file, uint32_t) { return m_setupPorts.writeTcpIpToFile(file); },
                         "failed to read Tcp/Ip port setup"};
}

void CQv3Setup::readSections(FILE* file)
{
    // A setup object reads its file once; should it read again, the records
    // of the earlier read must not stay in front of the new ones.
    clearModel();
    clearSections();

    if (!m_setupGeneral.readFromFile(file))
        throw std::runtime_error("m_setupGeneral.readFromFile() FAILED!");
    namespace Frame = Gateway::Setup::Frame;
    for (const Frame::SectionExtent& extent : Frame::SectionPlan(m_setupGeneral.getData().data())) {
        const SectionAccess access = sectionAccess(extent.section);
        if (!access.read(file, extent.count))
            throw std::runtime_error(access.readFailure);
    }
    uint8_t countBytes[2];
    if (!CQv3SetupBase::readBytes(file, countBytes, sizeof countBytes))
        throw std::runtime_error("Failed to get Number of bytes for iec61850 conf.");
    const std::size_t iec61850Length = 2u * static_cast<std::size_t>(Gateway::Setup::Frame::Word(countBytes));

    LOG4CXX_TRACE(UnzipLogger(), "Number of bytes left: " << iec61850Length);
    // The block may be shorter than announced: reading stops at the end of
    // the file without failure.
    m_iec61850Bytes.resize(iec61850Length);
    m_iec61850Bytes.resize(std::fread(m_iec61850Bytes.data(), 1, iec61850Length, file));
    if (!m_iec61850Bytes.empty())
        decodeIec61850Texts();

    const long iec61850End = std::ftell(file);
    readCommentBlock(file, iec61850End);
}

void CQv3Setup::updateVersion(const char* path)
{
    const uint16_t oldVersion = m_setupGeneral.getVersion();
    if (oldVersion == BuildVersion())
        return;
    LOG4CXX_INFO(UnzipLogger(), "Update version - start");
    const uint16_t delta = static_cast<uint16_t>(BuildVersion() - oldVersion);
    m_setupGeneral.setVersion(BuildVersion());
    // The checksum word follows the version word, as rewriteVersion writes it.
    m_checksum = static_cast<uint16_t>(m_checksum + delta);

    if (path != nullptr && !rewriteVersion(path, delta))
        LOG4CXX_WARN(UnzipLogger(), "Update version - file " << path << " keeps version " << oldVersion);
    LOG4CXX_INFO(UnzipLogger(), "Update version - done");
}

bool CQv3Setup::rewriteVersion(const char* path, uint16_t delta) const
{
    // A file the program may not write keeps its version.
    if (::access(path, W_OK) != 0)
        return false;
    FILE* source = std::fopen(path, "rb");
    if (source == nullptr)
        return false;
    FileCloser closer(source);

    // The copy differs from the file only in the general block (written as
    // held: the bytes read with the new version) and in the checksum word,
    // which grows by the change of the version word.
    std::fseek(source, 0, SEEK_END);
    const long size = std::ftell(source);
    if (size < static_cast<long>(CQv3SetupGeneral::getSize()) + 2)
        return false;
    const auto checksumOffset =
        static_cast<long>(Gateway::Setup::Frame::ChecksumOffset(static_cast<std::size_t>(size)));
    std::rewind(source);

    return ReplaceFile(path, [&](FILE* target) {
        m_setupGeneral.writeToFile(target);
        std::fseek(source, static_cast<long>(CQv3SetupGeneral::getSize()), SEEK_SET);
        long position = static_cast<long>(CQv3SetupGeneral::getSize());
        uint8_t buffer[8192];
        while (position < size) {
            const std::size_t want = static_cast<std::size_t>(std::min<long>(size - position, sizeof buffer));
            const std::size_t got = std::fread(buffer, 1, want, source);
            if (got != want)
                return false;
            // Reads start at even offsets and take an even number of bytes
            // (only the last may be odd), so the word never straddles two.
            if (checksumOffset >= position && checksumOffset + 2 <= position + static_cast<long>(got)) {
                uint8_t* word = buffer + (checksumOffset - position);
                Gateway::Setup::Frame::PutWord(word,
                                               static_cast<uint16_t>(Gateway::Setup::Frame::Word(word) + delta));
            }
            std::fwrite(buffer, 1, got, target);
            position += static_cast<long>(got);
        }
        closer.close();
        return true;
    });
}

// ---- Default setup and writing ----

void CQv3Setup::ResetToDefault()
{
    // Start from an empty object: nothing of a failed read or build (records,
    // comments, objects, channels, interfaces, registered TCP/IP setups) may
    // stay for the default setup to meet again.
    clearModel();
    clearSections();

    setDefaultSetup(true);
    const uint32_t ports = getPortCount();
    m_setupGeneral.setDefault(static_cast<uint8_t>(ports));
    const uint32_t portBytes = m_setupPorts.setDefault(ports);
    const uint32_t subdeviceBytes = m_setupSubdevice.setDefault();
    // General block, records, the IEC 61850 word count and the checksum word.
    m_setupGeneral.setLengthWords(
        static_cast<uint16_t>((CQv3SetupGeneral::getSize() + portBytes + subdeviceBytes + 4) / 2));
}

void CQv3Setup::WriteDefaultSetupFile(const char* path)
{
    ResetToDefault();
    if (!WriteSetupToBinaryFile(path))
        throw std::runtime_error("Failed to write to file.");
}

bool CQv3Setup::WriteSetupToBinaryFile(const char* path)
{
    if (path == nullptr || m_buildRecordsReleased)
        return false;
    return WriteSetupFile(path, m_setupGeneral, [this](FILE* file) {
        uint16_t sum = 0;
        namespace Frame = Gateway::Setup::Frame;
        for (const Frame::SectionExtent& extent : Frame::SectionPlan(m_setupGeneral.getData().data()))
            sum = static_cast<uint16_t>(sum + sectionAccess(extent.section).write(file, extent.count));
        PutWord(file, 0);  // no IEC 61850 texts
        return sum;
    });
}

void CQv3Setup::releaseBuildRecords()
{
    // The map from record to object stays where the plant has an edge node:
    // its metric names name their objects by record when its protocol
    // starts. Nothing else looks it up once the model is built.
    m_setupObjects.releaseRecords();
    releaseObjectKeys();
    if (findProtocolByType(CSetupProtocol::SPARKPLUG) == nullptr)
        std::vector<uint32_t>().swap(m_recordObjects);
    m_slaveObjectComments.reset();
    m_firstSlaveLinks.reset();
    m_buildRecordsReleased = true;
}

// ---- Raw images ----

int CQv3Setup::readRawData(void* buffer, uint32_t offset, uint32_t length, bool generalBlockOnly, const char* path)
{
    bool regular = true;
    FILE* file = OpenRegularFile(path, regular);
    if (file == nullptr)
        return 0;
    FileCloser closer(file);

    const uint32_t generalSize = CQv3SetupGeneral::getSize();
    if (generalBlockOnly && static_cast<uint64_t>(offset) + length > generalSize)
        length = offset >= generalSize ? 0 : generalSize - offset;
    if (length == 0 || buffer == nullptr)
        return 0;
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    return static_cast<int>(std::fread(buffer, 1, length, file));
}

bool CQv3Setup::writeRawData(const char* data, uint32_t length, const char* path)
{
    const uint32_t words = length / 2;
    if (data == nullptr || words < 2)
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (WordAt(bytes, 0) != words || !VerifyChecksum(bytes, 2u * words))
        return false;
    CQv3SetupGeneral general;
    if (!general.readFromBuffer(bytes, length)) {
        NErrorLogger::logError("Warning: CQv3Setup::writeRawData received buffer too small");
        return false;
    }
    general.applyVersionDefaults();
    if (path == nullptr)
        return false;

    // The image's words after the general block, up to its checksum word.
    const std::size_t restOffset = CQv3SetupGeneral::getSize();
    const std::size_t checksumOffset = Gateway::Setup::Frame::ChecksumOffset(2u * words);
    const std::size_t restLength = checksumOffset > restOffset ? checksumOffset - restOffset : 0;
    return WriteSetupFile(path, general, [&](FILE* file) {
        return CQv3SetupBase::writeBytes(file, bytes + restOffset, restLength);
    });
}

uint16_t CQv3Setup::getVersion() const
{
    return m_setupGeneral.getFormatLevel();
}

// ---- Settings from the hardware description ----

void CQv3Setup::addSerialPortFinder(int portIndex, std::unique_ptr<Gateway::Port::SerialPortFinder> finder)
{
    m_serialPortFinders[portIndex] = std::move(finder);
}

Gateway::Port::SerialPortFinder* CQv3Setup::getSerialPortFinder(int portIndex) const
{
    auto entry = m_serialPortFinders.find(portIndex);
    if (entry == m_serialPortFinders.end() || !entry->second)
        throw std::runtime_error("requested serial port finder doesn't exist.");
    return entry->second.get();
}

void CQv3Setup::setTimeSyncCorrectionMs(int portIndex, int milliseconds)
{
    m_timeSyncCorrections[portIndex] = milliseconds;
}

int CQv3Setup::getTimeSyncCorrectionMs(int portIndex) const
{
    auto entry = m_timeSyncCorrections.find(portIndex);
    return entry == m_timeSyncCorrections.end() ? 0 : entry->second;
}

void CQv3Setup::addVirtualPort(int portIndex)
{
    m_virtualPorts.insert(portIndex);
}

bool CQv3Setup::isVirtualPort(int portIndex) const
{
    return m_virtualPorts.count(portIndex) != 0;
}

void CQv3Setup::setSystemChannelEnabled(bool enabled)
{
    m_systemChannelEnabled = enabled;
}

bool CQv3Setup::isSystemChannelEnabled() const
{
    return m_systemChannelEnabled;
}

// ---- Texts of the file ----

std::string CQv3Setup::getObjectComment(uint32_t record)
{
    return m_setupObjects.getComment(record);
}

std::string CQv3Setup::getSubdeviceComment(uint32_t record)
{
    return m_setupSubdevice.getComment(record);
}

std::string CQv3Setup::getPortComment(uint32_t record)
{
    return m_setupPorts.getComment(record);
}

std::string CQv3Setup::getIec61850Text(uint32_t record) const
{
    auto entry = m_iec61850Texts.find(record);
    return entry == m_iec61850Texts.end() ? std::string() : entry->second;
}
