#pragma once
// The 64-byte general block at the start of the binary setup file: how many
// records of each kind follow, which optional blocks are present, and the
// board-wide settings (the address of "eth0", the redundancy groups of ports,
// the channel initialisation timeout, the GPS time-sync settings).
//
// Its fields, their encodings and defaults are described in the record table
// (Gateway::Setup::Layout::General). Fields without a meaning to the program
// are kept as read and written back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "setup/binary/CQv3SetupRecord.h"
#include "setup/binary/CQv3SetupRecordSection.h"

namespace Gateway::Port::Network {
class InterfaceSetup;
}

class CQv3SetupGeneral : public CQv3SetupBlockSection<CQv3SetupRecord<Gateway::Setup::Layout::General::kSize>> {
public:
    using SGeneral = CQv3SetupRecord<Gateway::Setup::Layout::General::kSize>;

    // The defaults for a port count of 0.
    CQv3SetupGeneral();
    ~CQv3SetupGeneral() override;

    static uint32_t getSize() { return SGeneral::size; }

    // Takes the first 64 bytes of a memory image; false, leaving the block
    // unchanged, when the image is shorter.
    bool readFromBuffer(const uint8_t* data, std::size_t length);

    // The default block with portCount port records, then the version
    // defaults; answers the block size (64).
    uint32_t setDefault(uint8_t portCount);
    // The reserved fields at their defaults, the setup version := the
    // program's build number.
    void applyVersionDefaults();

    // Length of the whole setup file in 16-bit words, checksum word included.
    void setLengthWords(uint16_t words);
    uint16_t getLengthWords() const;
    // The build number of the program that wrote the block.
    uint16_t getVersion() const;
    void setVersion(uint16_t version);
    // The format level of the setup (3 in a default block).
    uint16_t getFormatLevel() const;

    bool hasMainBoardFilter() const;
    uint16_t getDidoFilterCount() const;  // 0 to 15
    bool hasModem() const;
    // True unless the block marks the XML setup carried by the comment block
    // as complete, to be used as supplied.
    bool isXmlGenerationRequired() const;

    uint16_t getTcpIpPortCount() const;
    uint16_t getPortCount() const;
    uint16_t getSubdeviceCount() const;
    uint16_t getObjectCount() const;
    uint16_t getFormulaMemberCount() const;

    uint16_t getInitializationTimeout() const;  // seconds
    uint16_t getTcpPort() const;
    // The first of the groups 0, 1, 2 whose port list holds portIndex + 1;
    // -1 when none does. At most 31 ports (indexes 0 to 30) can be grouped.
    int32_t getRedundancyGroup(uint32_t portIndex) const;
    // The setup of interface "eth0" from the block's address, host bits and
    // gateway; when the block gives no address (its first octet is 0), the
    // built-in 192.168.0.111/24 with gateway 192.168.0.1. Owned by the caller.
    std::unique_ptr<Gateway::Port::Network::InterfaceSetup> createInterfaceSetup() const;

    uint8_t getGeneralField60() const;
    bool isGpsSyncEnabled() const;
    uint8_t getGpsPort() const;  // 0 to 3
    bool isBit0Clear() const;

    // The block as the file holds it.
    const SGeneral& getData() const { return m_data; }

private:
};
