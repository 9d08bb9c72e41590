#pragma once
// The setup object of the gateway: the configuration as read from the binary
// setup file, the few settings that start-up takes from the hardware
// description, the setup model built from the file's sections, and the XML
// setup tree presented from it.
//
// The class is abstract: the board setups derive from it and supply the
// board's module channel, port count and fill routine. Its operations fall in
// three groups, each implemented in its own file:
// - reading, checking, version-updating and writing the file, raw access to
//   a setup image, and decoding the compressed comment block at its end
//   (CQv3Setup.cpp, CQv3SetupComment.cpp);
// - building the channels, protocols, objects, links, comments and formulas
//   of the setup model from the sections (CQv3SetupBuild.cpp);
// - generating the XML setup tree from the model (CQv3SetupXml.cpp).
//
// Threads: filled by main, then read and built by the core's configuration
// pass, one thread at a time; afterwards only read. readRawData and
// writeRawData are static and work on the file alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "object/setup/SetupNode.h"
#include "port/network/InterfaceSetup.h"
#include "port/serial/SerialPortFinder.h"
#include "port/setup/PortSetup.h"
#include "setup/binary/CQv3SetupDidoDeviceFilter.h"
#include "setup/binary/CQv3SetupFailedToOpenFile.h"
#include "setup/binary/CQv3SetupFormula.h"
#include "setup/binary/CQv3SetupGeneral.h"
#include "setup/binary/CQv3SetupMdxMainBoardFilter.h"
#include "setup/binary/CQv3SetupModem.h"
#include "setup/binary/CQv3SetupObject.h"
#include "setup/binary/CQv3SetupPort.h"
#include "setup/binary/CQv3SetupSubdevice.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/model/CSetupBase.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupOperands.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "setup/model/VirtualDeviceObjectSetup.h"

namespace Gateway::Setup::Xml {
struct ProtocolValues;
}

class CQv3Setup : public CSetupBase {
public:
    // Thrown when the setup file cannot be opened ("Failed to open file").
    using FailedToOpenFile = CQv3SetupFailedToOpenFile;

    // Limits of the comment block: at most this many bytes of it are read
    // from the file, and its unpacked text may be at most this long.
    static constexpr std::size_t kCommentBufferSize = Gateway::Setup::Frame::kCommentBufferSize;
    static constexpr std::size_t kUnpackedCommentSize = Gateway::Setup::Frame::kUnpackedCommentSize;

    // Default general block with a port count of 0, every other section
    // empty, extract-XML flag set.
    CQv3Setup();
    // Destroys the serial port finders, then the members, then the model.
    ~CQv3Setup() override;

    // ---- Setup model root: board-wide settings ----

    const InterfaceList& getInterfaces() const override;
    Gateway::Port::Network::InterfaceSetup& getInterface(const std::string& name) const override;
    uint8_t getGeneralField60() const override;
    bool isGpsSyncEnabled() const override;
    bool isGeneralBit0Clear() const override;
    uint8_t getGpsPort() const override;
    // The port setup of port record portIndex (below the number of port
    // records): the registered TCP/IP setup of a network port (none:
    // std::logic_error "TCP/IP port index( <n> ) is missing in configuration
    // file"), a virtual port setup around a serial setup when the hardware
    // description declares the port virtual, else a serial setup of the
    // record.
    std::unique_ptr<Gateway::Port::PortSetup> createPortSetup(uint32_t portIndex) override;

    // ---- Board operations ----

    // Builds the whole setup model from the sections; called once after the
    // file has been read, and again after a reset to the default setup.
    // Throws std::runtime_error "Formula setup error" when a formula
    // operation fails.
    virtual void fillGatewaySetupStructures() = 0;
    // The board's module channel, owned by the board setup, not in the
    // channel list.
    virtual CSetupChannel* getModuleChannel() = 0;
    // A further board channel, not in the channel list; none here.
    virtual CSetupChannel* getAuxiliaryChannel();
    // The number of physical ports from the hardware description.
    virtual void setPortCount(uint32_t portCount) = 0;
    // A new module protocol for the module channel.
    virtual std::unique_ptr<CSetupProtocol> createModuleProtocol() = 0;
    // Makes the module channel (with its port setup and module protocol),
    // keeps it as the board's module channel and answers it.
    virtual CSetupChannel* createModuleChannel() = 0;
    // The board's number of physical ports (the default setup has one port
    // record per port).
    virtual uint32_t getPortCount() const = 0;

    // ---- The binary setup file ----

    // Reads the whole file into the sections: checksum test, the sections in
    // file order, the IEC 61850 texts and the comment block. A file of
    // another setup version gets the program's version and a matching
    // checksum; the file is replaced as a whole (a new file renamed into
    // place), never patched in place, and a file that cannot be written
    // keeps its old version while the object holds the new one. Answers
    // true; every failure is an exception (FailedToOpenFile "Failed to open
    // file", or "Failed to open file: not a regular file" for a directory,
    // FIFO or device, std::runtime_error "Bad configuration file checksum" or the
    // text of the section that is shorter than the general block announces).
    bool ReadSetupFromBinaryFile(const char* path);
    // The same for a file image in memory (the file reader's parser, without
    // a file to update): the object ends up as after reading a file holding
    // these bytes.
    bool ReadSetupFromMemory(const uint8_t* data, std::size_t length);
    // Replaces the sections by the default setup for getPortCount() ports.
    // Everything read or built before is dropped first: the model (channels,
    // objects, object keys), the interfaces, every section with its comments
    // and registered TCP/IP port setups, the IEC 61850 data, the XML setup
    // from the file and the generated XML tree, so the fill routine can run
    // again on a clean object.
    void ResetToDefault();
    // ResetToDefault, then WriteSetupToBinaryFile; a failed write throws
    // std::runtime_error "Failed to write to file.".
    void WriteDefaultSetupFile(const char* path);
    // Writes the sections as a setup file (no IEC 61850 texts, no comment
    // block). The file is written under a temporary name and renamed into
    // place, so a failed or interrupted write leaves the old file. False when
    // the file cannot be created, a write or the close fails, or the rename
    // fails.
    bool WriteSetupToBinaryFile(const char* path);
    // Drops what only the build of the model reads: the object records (the
    // largest section, a record per process object). The gateway calls it
    // when its configuration pass is done; the model, the map from record to
    // object (which protocols read when they start), its comments and the
    // XML tree stay. From then on
    // WriteSetupToBinaryFile refuses (false) until ResetToDefault has made
    // new records, rather than write a file without its objects.
    void releaseBuildRecords();
    // The checksum test from the file's current position to its end: the
    // last whole little-endian word is the frame's checksum of the words
    // before it (an odd last byte belongs to no word). A file without a
    // whole word fails. Leaves the position at the end.
    static bool VerifyChecksum(FILE* file, uint16_t* checksum = nullptr);
    // The same test over a memory image.
    static bool VerifyChecksum(const uint8_t* data, std::size_t length);

    // Copies up to length bytes from offset of the setup file into buffer
    // (which has room for length bytes); with generalBlockOnly the range is
    // cut at the end of the 64-byte general block. Answers the bytes copied;
    // 0 when the file cannot be opened or is not a regular file.
    static int readRawData(void* buffer, uint32_t offset, uint32_t length, bool generalBlockOnly,
                           const char* path);
    // Stores a setup image received from a remote party as a setup file at
    // path (the live path with ".new" appended): the image's first word must
    // be its length in words and its last word its checksum; the stored copy
    // gets the program's setup version, the fixed general block values and a
    // new checksum. The file is written under a temporary name and renamed
    // into place only when every write succeeded. Answers true when the file
    // was stored; false for a rejected image (nothing touched) or a failed
    // write (the old file stays).
    static bool writeRawData(const char* data, uint32_t length, const char* path);

    // The general block's configuration version (3 in a default setup).
    uint16_t getVersion() const;

    // ---- Settings from the hardware description ----

    // Takes ownership; a second finder for the same index replaces the first.
    void addSerialPortFinder(int portIndex, std::unique_ptr<Gateway::Port::SerialPortFinder> finder);
    // None registered: std::runtime_error "requested serial port finder
    // doesn't exist.".
    Gateway::Port::SerialPortFinder* getSerialPortFinder(int portIndex) const;
    void setTimeSyncCorrectionMs(int portIndex, int milliseconds);
    // 0 for a port never set.
    int getTimeSyncCorrectionMs(int portIndex) const;
    void addVirtualPort(int portIndex);
    bool isVirtualPort(int portIndex) const;
    void setSystemChannelEnabled(bool enabled);
    bool isSystemChannelEnabled() const;
    // The extract-XML flag: the XML setup carried by the comment block is
    // collected only while it is set, and the XML setup tree may only be
    // requested while it is set.
    void setExtractXml(bool extract) { mIsExtractXML = extract; }
    bool isExtractXml() const { return mIsExtractXML; }

    // ---- The sections as read (read-only views) ----

    const CQv3SetupGeneral& getGeneralSection() const { return m_setupGeneral; }
    const CQv3SetupPort& getPortSection() const { return m_setupPorts; }
    const CQv3SetupSubdevice& getSubdeviceSection() const { return m_setupSubdevice; }
    const CQv3SetupObject& getObjectSection() const { return m_setupObjects; }
    const CQv3SetupFormula& getFormulaSection() const { return m_setupFormulaMembers; }
    const CQv3SetupDidoDeviceFilter& getDidoFilterSection() const { return m_setupDidoDeviceFilters; }
    const CQv3SetupMdxMainBoardFilter& getMainBoardFilterSection() const { return m_setupMdxMainBoardFilters; }
    // Comment texts of the comment block; empty for an index without a line.
    std::string getObjectComment(uint32_t record);
    std::string getSubdeviceComment(uint32_t record);
    std::string getPortComment(uint32_t record);
    // The IEC 61850 bytes as read and the texts decoded from them, by object
    // record.
    const std::vector<uint8_t>& getIec61850Bytes() const { return m_iec61850Bytes; }
    const std::map<uint32_t, std::string>& getIec61850Texts() const { return m_iec61850Texts; }
    // The text of object record k; empty when it has none.
    std::string getIec61850Text(uint32_t record) const;
    // The XML setup carried by the comment block; empty when none was parsed.
    const SetupNode& getXmlSetupFromFile() const { return m_xmlFromFile; }

    // ---- Building the setup model from the sections ----

    // The internal channel (formula protocol's channel); caller owns it.
    std::unique_ptr<CSetupChannel> createInternalChannel();
    // The channel of port record portIndex, without port setup or protocol.
    std::unique_ptr<CSetupChannel> createChannel(uint32_t portIndex);
    // The slave protocol of a slave port, with its general block.
    std::unique_ptr<CSetupProtocol> configureSlaveProtocol(uint32_t portIndex);
    // The master protocol of subdevice record subdeviceIndex on port
    // portIndex (102: the virtual device), with its general block.
    std::unique_ptr<CSetupProtocol> configureMasterProtocol(uint32_t portIndex, uint32_t subdeviceIndex);
    // Fills the interface list ("eth0" first, then one per TCP/IP record with
    // an address of its own) and registers the TCP/IP port setups.
    void createInterfaces();
    // One process object per object record of known type, in record order;
    // enters the object keys of the model root and links status DIs.
    std::unique_ptr<CSetupObjects> configureObject();
    // The slave links of a protocol on port portIndex (65535: the formula
    // protocol) over all object records; enters the object comments in the
    // protocol's registry. The caller adds the block.
    std::unique_ptr<CSetupSlaveObjects> configureSlaveObjectLinks(CSetupProtocol* protocol, uint32_t portIndex);
    // Enters the object comment of one object record in the protocol's
    // registry.
    void configureObjectComments(CSetupProtocol* protocol, uint32_t record);
    // The master links of object records first to first + count - 1, added to
    // the protocol (which owns them).
    CSetupMasterObjects* configureMasterObjectLinks(CSetupProtocol* protocol, uint32_t first, uint32_t count);
    // The formulas of the formula device whose object records are first to
    // first + count - 1. The caller adds the block.
    std::unique_ptr<CSetupFormulas> configureFormulas(uint32_t first, uint32_t count, CSetupProtocol* protocol);
    // The DO (AO) that a formula result record names as its target, or null.
    CSetupObjectDigitalOutput* configureFormulaDoObject(uint32_t record);
    CSetupObjectAnalogOutput* configureFormulaAoObject(uint32_t record);
    // The operands of the formula at formulaPosition within the formula device
    // whose first object record is first.
    std::unique_ptr<CSetupOperands> configureFormulaOperands(uint32_t first, uint32_t formulaPosition);
    // The object table of a virtual device from its master links. The caller
    // adds the block.
    std::unique_ptr<VirtualDeviceObjectSetup> createVirtualDeviceObjectSetup(const CSetupMasterObjects* links);
    // The process object made from object record k, or null (no such record,
    // a record of unknown type, configureObject has not run, or the model
    // holds no objects).
    CSetupObjectBase* getRecordObject(uint32_t record) const;

    // ---- The XML setup tree ----

    // The XML setup tree: the XML setup carried by the file (completed with
    // generated channels and interfaces unless the file marks it complete) or
    // a document generated from the model. Made once. Throws
    // std::runtime_error "!mIsExtractXML" while the extract flag is clear.
    SetupNode& GetNode();
    // Writes one channel with its port, devices and protocols under a device
    // element.
    void ChannelNode(SetupNode& parent, CSetupChannel* channel, uint32_t channelIndex);

    // What a caller adds to the channel and protocol elements generated from
    // the model (the setup tool adds what only a plant description holds).
    // Each hook is called while its element is written.
    class XmlAdditions {
    public:
        virtual ~XmlAdditions() = default;
        // Writes a channel element's ports and whatever precedes them
        // (number: the element's channel number); false leaves the ports to
        // the channel's port setup.
        virtual bool WritePorts(SetupNode& channel, const CSetupChannel& setup, uint32_t number) = 0;
        // Completes a protocol's values before its element is written.
        virtual void CompleteProtocol(Gateway::Setup::Xml::ProtocolValues& values, const CSetupProtocol& protocol) = 0;
        // Adds to a protocol's device element once its protocol element is
        // written.
        virtual void CompleteDevice(SetupNode& device, const CSetupProtocol& protocol) = 0;
    };
    // Writes the channels of the channel list (not the board's own) under a
    // device element, as GetNode generates them: master channels first, then
    // slave channels, each in list order; a channel that fails is left out.
    // additions (none: null) completes the elements.
    void ChannelsNode(SetupNode& device, XmlAdditions* additions = nullptr);
    // A model built only for its channel and protocol elements (ChannelsNode)
    // goes without what they never show: no process objects are made (only
    // the object keys are entered), and the protocols' object links, object
    // comments, status DIs and formulas stay empty. Off by default.
    void setChannelsOnly(bool channelsOnly) { m_channelsOnly = channelsOnly; }
    // Writes one protocol element under a device element.
    void ProtocolNode(SetupNode& device, CSetupChannel* channel, CSetupProtocol* protocol, uint32_t position,
                      const std::string& protocolId);
    // The first direct child of that name, else a new child appended.
    static SetupNode GetOrAddChild(SetupNode& parent, const char* name);
    // The first direct child of that name whose attribute has that value,
    // else a new child appended with that attribute.
    static SetupNode GetOrAddChildWithAttribute(SetupNode& parent, const char* name, const char* attributeName,
                                                const std::string& attributeValue);
    // Writes the "Objects" element of a protocol under its element; number
    // distinguishes the protocol in the ids of its buffers.
    void ObjectsNode(SetupNode& protocolNode, CSetupProtocol* protocol, uint32_t number);
    // Enters a generated element under its id unless the id is known.
    void RegisterNode(const std::string& id, const SetupNode& node);
    // The element registered under id, else the document's element with that
    // "id"; none: std::runtime_error "element not found".
    SetupNode FindNode(const std::string& id);
    // Extend the value filter chain under the generated element of a DI (AI)
    // and end it with a "Target" that refers to bufferId.
    void AddDigitalInputFilters(CSetupObjectDigitalInput* di, const std::string& bufferId);
    void AddAnalogInputFilters(CSetupObjectAnalogInput* ai, const std::string& bufferId, float scaleMin,
                               float scaleMax);
    // The address elements of one link in an "Object" element, by the
    // writer of the link's own objects block (CSetupMasterObjects' for a
    // master protocol's link, CSetupSlaveObjects' for a slave's).
    template <class Link>
    static void AddressNode(uint32_t protocolType, const Link& link, SetupNode& element);
    // The "Object" children of element's parent at the same address as
    // element (element itself included).
    // The checksum word of the setup held, as a file would carry it (a
    // version update included); none before a setup was read, after a
    // reset and for the default setup.
    bool HasChecksum() const { return m_hasChecksum; }
    uint16_t GetChecksum() const { return m_checksum; }

    static uint32_t CountEqualObjects(const SetupNode& element);
    // Folds the duplicate "Object" elements of each "Objects" list of a
    // generated document into the first of them.
    void MergeDuplicateObjects(const SetupNode& root);

protected:
    // The parts of ObjectsNode: formula results with their operand buffers,
    // the status DI, the master objects and the slave objects of a protocol.
    void FormulaObjectsNode(SetupNode& objects, CSetupProtocol* protocol, uint32_t number);
    void StatusDiObjectsNode(SetupNode& objects, CSetupProtocol* protocol);
    void MasterObjectsNode(SetupNode& objects, CSetupProtocol* protocol);
    void SlaveObjectsNode(SetupNode& objects, CSetupProtocol* protocol, uint32_t number);

    // The channels of ChannelsNode, through index (the device element's
    // channel elements by id).
    template <class Index>
    void WriteChannels(Index& index, XmlAdditions* additions);

    // Reads the sections, the IEC 61850 block and the comment block from an
    // open file positioned at its start (throws the section texts).
    void readSections(FILE* file);
    // How the records of one section after the general block are read from
    // and written to the file, in the order and counts of the file's plan.
    struct SectionAccess;
    SectionAccess sectionAccess(Gateway::Setup::Frame::Section section);
    // Decodes the IEC 61850 texts from the bytes read.
    void decodeIec61850Texts();
    // Reads and decodes the comment block that follows the IEC 61850 block;
    // iec61850End is the file position just after it. Never throws.
    void readCommentBlock(FILE* file, long iec61850End);
    // Unpacks the comment bytes read from the file (from the first "BZh" on)
    // and hands the text to decodeCommentText. Never throws.
    void decodeCommentBytes(const char* bytes, std::size_t length);
    // Stores the comment lines of an unpacked comment text and parses an XML
    // setup carried in it. Reads only inside [text, text + length).
    void decodeCommentText(const char* text, std::size_t length);
    // Empties every section (records, comments, registered TCP/IP setups),
    // the interfaces, the texts of the file and the XML trees.
    void clearSections();
    // The general block's version differs from the program's: take the
    // program's version, and write it into the file at path (when given).
    void updateVersion(const char* path);
    // Tests the checksum of an opened file, reads its sections and closes
    // it; versionPath as for updateVersion.
    bool readOpenedFile(FILE* file, const char* versionPath);
    // Replaces the file at path by a copy with the general block as held and
    // the checksum word grown by delta; false when the file is not writable
    // or the copy fails (the file then stays as it was).
    bool rewriteVersion(const char* path, uint16_t delta) const;

    bool mIsExtractXML = true;
    bool m_channelsOnly = false;
    XmlAdditions* m_xmlAdditions = nullptr;
    bool m_hasChecksum = false;
    uint16_t m_checksum = 0;
    CQv3SetupGeneral m_setupGeneral;
    CQv3SetupMdxMainBoardFilter m_setupMdxMainBoardFilters;
    CQv3SetupDidoDeviceFilter m_setupDidoDeviceFilters;
    CQv3SetupModem m_setupModem;
    CQv3SetupPort m_setupPorts;
    CQv3SetupSubdevice m_setupSubdevice;
    CQv3SetupObject m_setupObjects;
    CQv3SetupFormula m_setupFormulaMembers;
    std::vector<uint8_t> m_iec61850Bytes;
    std::map<uint32_t, std::string> m_iec61850Texts;
    InterfaceList m_interfaces;
    std::map<int, std::unique_ptr<Gateway::Port::SerialPortFinder>> m_serialPortFinders;
    std::map<int, int> m_timeSyncCorrections;
    std::set<int> m_virtualPorts;
    bool m_systemChannelEnabled = false;
    // The XML setup tree (empty until GetNode made it) and the XML setup
    // carried by the comment block (empty when none was parsed).
    SetupNode m_root;
    SetupNode m_xmlFromFile;
    // Generated XML elements by id.
    std::map<std::string, SetupNode> m_nodesById;
    // The insertion index of the process object made from each object record
    // in the model's object list (kNoRecordObject for a record of unknown
    // type), filled by configureObject.
    static constexpr uint32_t kNoRecordObject = UINT32_MAX;
    std::vector<uint32_t> m_recordObjects;
    // releaseBuildRecords dropped the object records.
    bool m_buildRecordsReleased = false;
    // The object names of the first slave protocol configured, which every
    // later one shares while the model is built.
    std::shared_ptr<const ObjectCommentRegistry> m_slaveObjectComments;
    // The links of the first slave protocol configured, which a later one
    // with equal links shares while the model is built.
    std::unique_ptr<CSetupSlaveObjects> m_firstSlaveLinks;
};
