#include "setup/support/SetupFileBuilder.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

namespace kavex::test {

// ---- Byte helpers ----

void PutU8(Bytes& b, std::size_t offset, uint8_t value)
{
    b.at(offset) = value;
}

void PutU16(Bytes& b, std::size_t offset, uint16_t value)
{
    b.at(offset) = static_cast<uint8_t>(value & 0xFF);
    b.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void PutU24(Bytes& b, std::size_t offset, uint32_t value)
{
    for (std::size_t i = 0; i < 3; ++i)
        b.at(offset + i) = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

void PutU32(Bytes& b, std::size_t offset, uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        b.at(offset + i) = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

void PutFloat(Bytes& b, std::size_t offset, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutU32(b, offset, bits);
}

uint16_t GetU16(const Bytes& b, std::size_t offset)
{
    return static_cast<uint16_t>(b.at(offset) | (b.at(offset + 1) << 8));
}

void PutBit(Bytes& b, std::size_t offset, unsigned bit, bool value)
{
    if (value)
        b.at(offset) = static_cast<uint8_t>(b.at(offset) | (1u << bit));
    else
        b.at(offset) = static_cast<uint8_t>(b.at(offset) & ~(1u << bit));
}

namespace {

// General-block order of an address: the words (a*256+b) and (c*256+d),
// little-endian, so the bytes read b, a, d, c.
void PutGeneralIp(Bytes& b, std::size_t offset, const Ip4& ip)
{
    PutU16(b, offset, static_cast<uint16_t>(ip[0] << 8 | ip[1]));
    PutU16(b, offset + 2, static_cast<uint16_t>(ip[2] << 8 | ip[3]));
}

void Append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

// ---- Records ----

Bytes PortRecord::Encode() const
{
    Bytes b(32, 0);
    PutU16(b, 0, baudRateCode);
    PutU8(b, 2, parityCode);
    PutU8(b, 3, stopBitsCode);
    PutU16(b, 4, flowControlCode);
    PutU16(b, 6, slaveLinkAddress);
    PutU16(b, 8, slaveAsduAddress);
    PutU16(b, 10, communicationDelayMs);
    PutU16(b, 12, slaveObjectAddressLength);
    PutU16(b, 14, slaveAsduAddressLength);
    PutU16(b, 16, protocolCode);
    PutU16(b, 18, physicalPortId);
    PutBit(b, 20, 1, suppressEcho);
    PutBit(b, 20, 2, timesyncReceivingDisabled);
    PutBit(b, 20, 3, replaceTime);
    b[20] = static_cast<uint8_t>(b[20] | ((linkOptionCode & 3u) << 5));
    PutU16(b, 22, dataBitsCode);
    PutU16(b, 24, iecSubVersion);
    PutU16(b, 26, pollingTimeout);
    PutU8(b, 28, protocolRemoveCount);
    PutU8(b, 29, protocolRemoveTimeSec);
    return b;
}

Bytes TcpIpRecord::Encode() const
{
    Bytes b(12, 0);
    PutU8(b, 0, prefixLength);
    PutU8(b, 1, portIndex);
    std::copy(peerAddress.begin(), peerAddress.end(), b.begin() + 2);
    std::copy(ownAddress.begin(), ownAddress.end(), b.begin() + 6);
    PutU16(b, 10, tcpPort);
    return b;
}

Bytes SubdeviceRecord::Encode() const
{
    Bytes b(20, 0);
    PutU16(b, 0, objectCount);
    PutU8(b, 2, linkAddress);
    PutBit(b, 3, 0, deviceInUse);
    PutBit(b, 3, 1, minuteTimesyncDisabled);
    PutBit(b, 3, 2, timesyncForwardingDisabled);
    PutU16(b, 4, asduAddress);
    PutU16(b, 6, asduAddressLength);
    PutU16(b, 8, objectAddressLength);
    PutU16(b, 10, portIndex);
    PutU16(b, 12, iecSubVersion);
    PutU24(b, 17, signalBlockAddress);
    return b;
}

ObjectRecord::ObjectRecord(uint8_t type) : m_bytes(36, 0)
{
    Type(type);
}

ObjectRecord ObjectRecord::Di(uint32_t slaveAddress, uint32_t masterAddress)
{
    return ObjectRecord(kDI).SlaveAddress(slaveAddress).MasterAddress(masterAddress);
}

ObjectRecord ObjectRecord::Ai(uint32_t slaveAddress, uint32_t masterAddress)
{
    return ObjectRecord(kAI).SlaveAddress(slaveAddress).MasterAddress(masterAddress);
}

ObjectRecord ObjectRecord::Cn(uint32_t slaveAddress, uint32_t masterAddress)
{
    return ObjectRecord(kCN).SlaveAddress(slaveAddress).MasterAddress(masterAddress);
}

ObjectRecord ObjectRecord::Do(uint32_t slaveAddress, uint32_t masterAddress)
{
    return ObjectRecord(kDO).SlaveAddress(slaveAddress).MasterAddress(masterAddress);
}

ObjectRecord ObjectRecord::Ao(uint32_t slaveAddress, uint32_t masterAddress)
{
    return ObjectRecord(kAO).SlaveAddress(slaveAddress).MasterAddress(masterAddress);
}

ObjectRecord& ObjectRecord::Type(uint8_t type)
{
    m_bytes[0] = static_cast<uint8_t>((m_bytes[0] & 0x80u) | (type & 0x7Fu));
    return *this;
}

ObjectRecord& ObjectRecord::InitWithoutFlags(bool value)
{
    PutBit(m_bytes, 0, 7, value);
    return *this;
}

ObjectRecord& ObjectRecord::Inverted(bool value)
{
    PutBit(m_bytes, 1, 0, value);
    return *this;
}

ObjectRecord& ObjectRecord::LedBlinking(bool value)
{
    PutBit(m_bytes, 1, 4, value);
    return *this;
}

ObjectRecord& ObjectRecord::FormulaExecutionCode(uint8_t code)
{
    m_bytes[1] = static_cast<uint8_t>((m_bytes[1] & ~0x60u) | ((code & 3u) << 5));
    return *this;
}

ObjectRecord& ObjectRecord::SlaveSubTypeCode(uint8_t code)
{
    m_bytes[2] = static_cast<uint8_t>((m_bytes[2] & ~0x07u) | (code & 7u));
    return *this;
}

ObjectRecord& ObjectRecord::FormulaDelayInMinutes(bool value)
{
    PutBit(m_bytes, 2, 3, value);
    return *this;
}

ObjectRecord& ObjectRecord::FirstControlEnabled(bool value)
{
    PutBit(m_bytes, 2, 4, value);
    return *this;
}

ObjectRecord& ObjectRecord::SubType(uint8_t value)
{
    PutU8(m_bytes, 3, value);
    return *this;
}

ObjectRecord& ObjectRecord::MasterAddress(uint32_t address, uint8_t index)
{
    PutU24(m_bytes, 4, address);
    PutU8(m_bytes, 7, index);
    return *this;
}

ObjectRecord& ObjectRecord::SlaveAddress(uint32_t address)
{
    PutU24(m_bytes, 8, address);
    return *this;
}

ObjectRecord& ObjectRecord::Deadband2(uint8_t value)
{
    PutU8(m_bytes, 11, value);
    return *this;
}

ObjectRecord& ObjectRecord::Deadband(uint16_t value)
{
    PutU16(m_bytes, 12, value);
    return *this;
}

ObjectRecord& ObjectRecord::ValueA(uint8_t value)
{
    PutU8(m_bytes, 14, value);
    return *this;
}

ObjectRecord& ObjectRecord::ValueB(uint8_t value)
{
    PutU8(m_bytes, 15, value);
    return *this;
}

ObjectRecord& ObjectRecord::RawMax(float value)
{
    PutFloat(m_bytes, 16, value);
    return *this;
}

ObjectRecord& ObjectRecord::FormulaDelayCount(uint8_t count)
{
    PutU8(m_bytes, 16, count);
    return *this;
}

ObjectRecord& ObjectRecord::StatusOfDo(uint32_t slaveAddress)
{
    PutU24(m_bytes, 17, slaveAddress);
    return *this;
}

ObjectRecord& ObjectRecord::RawMin(float value)
{
    PutFloat(m_bytes, 20, value);
    return *this;
}

ObjectRecord& ObjectRecord::ScaleMax(float value)
{
    PutFloat(m_bytes, 24, value);
    return *this;
}

ObjectRecord& ObjectRecord::ScaleMin(float value)
{
    PutFloat(m_bytes, 28, value);
    return *this;
}

ObjectRecord& ObjectRecord::ForbiddenPorts(uint16_t list)
{
    PutU16(m_bytes, 32, list);
    return *this;
}

ObjectRecord& ObjectRecord::ObjectAddress(uint16_t address)
{
    PutU16(m_bytes, 34, address);
    return *this;
}

FormulaMember FormulaMember::Object(uint16_t formula, uint8_t operation, int32_t objectRecord)
{
    FormulaMember m{formula, operation, kSourceObject, Bytes(4, 0)};
    PutU32(m.operandValue, 0, static_cast<uint32_t>(objectRecord));
    return m;
}

FormulaMember FormulaMember::Constant(uint16_t formula, uint8_t operation, float value)
{
    FormulaMember m{formula, operation, kSourceConstant, Bytes(4, 0)};
    PutFloat(m.operandValue, 0, value);
    return m;
}

FormulaMember FormulaMember::Operand(uint16_t formula, uint8_t operation, int32_t operandIndex)
{
    FormulaMember m{formula, operation, kSourceOperand, Bytes(4, 0)};
    PutU32(m.operandValue, 0, static_cast<uint32_t>(operandIndex));
    return m;
}

FormulaMember FormulaMember::Time(uint16_t formula, uint8_t operation)
{
    return FormulaMember{formula, operation, kSourceTime, Bytes(4, 0)};
}

Bytes FormulaMember::Encode() const
{
    Bytes b(8, 0);
    PutU16(b, 0, formulaObjectIndex);
    PutU8(b, 2, operation);
    PutU8(b, 3, sourceType);
    for (std::size_t i = 0; i < 4 && i < operandValue.size(); ++i)
        b[4 + i] = operandValue[i];
    return b;
}

Bytes DiFilter::Encode() const
{
    Bytes b(12, 0);
    PutU8(b, 0, v1);
    PutU16(b, 2, v2);
    PutU16(b, 4, v3);
    PutU8(b, 6, v4);
    PutU8(b, 7, v5);
    PutU16(b, 8, v6);
    return b;
}

Bytes AiFilter::Encode() const
{
    Bytes b(4, 0);
    PutU16(b, 0, v1);
    PutU8(b, 2, v2);
    return b;
}

Bytes MainBoardFilter::Encode() const
{
    Bytes b;
    for (const auto& f : di)
        Append(b, f.Encode());
    Bytes pulse(4, 0);
    PutU16(pulse, 0, doPulseLength);
    Append(b, pulse);
    for (const auto& f : ai)
        Append(b, f.Encode());
    return b;
}

Bytes DidoFilterRecord::Encode() const
{
    Bytes b(4, 0);
    PutU8(b, 0, static_cast<uint8_t>(deviceNumber & 0x0F));
    for (const auto& f : di)
        Append(b, f.Encode());
    Bytes tail(16, 0);
    for (std::size_t i = 0; i < doPulseLength.size(); ++i)
        PutU16(tail, 2 * i, doPulseLength[i]);
    Append(b, tail);
    return b;
}

// ---- The file ----

SetupFileBuilder SetupFileBuilder::Default(uint32_t portCount)
{
    SetupFileBuilder builder;
    for (uint32_t i = 0; i < portCount; ++i) {
        PortRecord port;
        port.physicalPortId = static_cast<uint16_t>(i);
        if (i + 1 == portCount) {
            port.flowControlCode = 3;
            port.slaveObjectAddressLength = 3;
            port.iecSubVersion = 3;
        }
        builder.ports.push_back(port);
    }
    TcpIpRecord tcp;
    tcp.portIndex = static_cast<uint8_t>(portCount - 1);
    builder.tcpIp.push_back(tcp);
    builder.subdevices.push_back(SubdeviceRecord());
    return builder;
}

std::string SetupFileBuilder::ExampleObjectComment(uint32_t record)
{
    return "object " + std::to_string(record);
}

std::string SetupFileBuilder::ExampleDeviceComment(uint32_t device)
{
    // Only the first D - P subdevices can carry a comment (D = 6, P = 3).
    return device < 3 ? "device " + std::to_string(device) : std::string();
}

std::string SetupFileBuilder::ExamplePortComment(uint32_t port)
{
    return "port " + std::to_string(port);
}

const char* SetupFileBuilder::ExampleXml()
{
    return "<Setup device=\"Gateway\"><Device id=\"Gateway\"><Channel id=\"chan_0\" comment=\"from xml\">"
           "<Port class=\"SerialPort\"><Name>1</Name><BaudRate>19200</BaudRate></Port></Channel>"
           "</Device></Setup>";
}

SetupFileBuilder SetupFileBuilder::Example(int commentBlockSize)
{
    SetupFileBuilder b;

    // Ports.
    PortRecord slave101;
    slave101.physicalPortId = 0;
    slave101.baudRateCode = 7;
    b.ports.push_back(slave101);
    PortRecord master;
    master.physicalPortId = 1;
    master.protocolCode = 1;
    master.linkOptionCode = 1;
    master.pollingTimeout = 1000;
    b.ports.push_back(master);
    PortRecord slave104;
    slave104.physicalPortId = 2;
    slave104.flowControlCode = 3;
    slave104.slaveObjectAddressLength = 3;
    slave104.iecSubVersion = 3;
    b.ports.push_back(slave104);
    TcpIpRecord tcp;
    tcp.portIndex = 2;
    tcp.prefixLength = 16;
    tcp.ownAddress = {10, 0, 0, 5};
    b.tcpIp.push_back(tcp);

    // Subdevice 0: IEC 60870-5-101 master on port 1.
    b.objects.push_back(ObjectRecord::Di(101, 1));  // 0: status DI
    b.objects.push_back(ObjectRecord::Di(102, 2).Inverted(true).SlaveSubTypeCode(1));  // 1
    b.objects.push_back(ObjectRecord::Ai(103, 3).RawMin(0).RawMax(4095).ScaleMin(0).ScaleMax(100).Deadband(50));  // 2
    b.objects.push_back(ObjectRecord::Cn(104, 4).Deadband(10).RawMin(0).RawMax(65535));  // 3
    b.objects.push_back(ObjectRecord::Do(105, 5).SubType(0x03));  // 4: double, select
    b.objects.push_back(ObjectRecord::Ao(106, 6).RawMin(0).RawMax(1000).ScaleMin(0).ScaleMax(10));  // 5
    SubdeviceRecord dev0;
    dev0.objectCount = 6;
    dev0.linkAddress = 3;
    dev0.asduAddress = 3;
    dev0.portIndex = 1;
    dev0.iecSubVersion = 0;
    dev0.minuteTimesyncDisabled = false;
    b.subdevices.push_back(dev0);

    // Subdevice 1: IEC 60870-5-103 master on port 1; its DI is the status
    // input of subdevice 0's DO.
    b.objects.push_back(ObjectRecord::Di(107, 10).StatusOfDo(105));  // 6
    b.objects.push_back(ObjectRecord::Ai(108, 11).ForbiddenPorts(1));  // 7: not on port 0
    SubdeviceRecord dev1;
    dev1.objectCount = 2;
    dev1.linkAddress = 4;
    dev1.asduAddress = 4;
    dev1.portIndex = 1;
    dev1.iecSubVersion = 2;
    b.subdevices.push_back(dev1);

    // Subdevice 2: the virtual device mirroring records 1 and 2.
    b.objects.push_back(ObjectRecord::Di(109, 102));  // 8
    b.objects.push_back(ObjectRecord::Ai(110, 103));  // 9
    SubdeviceRecord virt;
    virt.objectCount = 2;
    virt.portIndex = kVirtualDevicePort;
    b.subdevices.push_back(virt);

    // Subdevice 3: DI/DO module 2.
    b.objects.push_back(ObjectRecord::Di(111, 1));  // 10
    b.objects.push_back(ObjectRecord::Do(112, 1));  // 11
    SubdeviceRecord dido;
    dido.objectCount = 2;
    dido.linkAddress = 2;
    dido.asduAddress = 0;
    dido.portIndex = kDidoModulePort;
    b.subdevices.push_back(dido);
    DidoFilterRecord didoFilter;
    didoFilter.deviceNumber = 2;
    didoFilter.di[0] = DiFilter{7, 8, 90, 10, 11, 2};
    didoFilter.doPulseLength[0] = 250;
    b.didoFilters.push_back(didoFilter);

    // Subdevice 4: the main board's 71 I/O objects (records 12 to 82): 64
    // inputs on its two DI channels, 6 analog inputs, 1 output.
    for (uint32_t k = 0; k < 64; ++k)
        b.objects.push_back(ObjectRecord::Di(1001 + k, 1 + k % 2));
    for (uint32_t k = 0; k < 6; ++k)
        b.objects.push_back(ObjectRecord::Ai(1065 + k, 1 + k));
    b.objects.push_back(ObjectRecord::Do(1071, 1));
    SubdeviceRecord mainBoard;
    mainBoard.objectCount = 71;
    mainBoard.portIndex = kMainModulePort;
    b.subdevices.push_back(mainBoard);
    b.mainBoardFilter = MainBoardFilter();

    // Subdevice 5: the formula device (records 83 and 84).
    b.objects.push_back(ObjectRecord::Di(2001, 105).FormulaExecutionCode(1).FormulaDelayCount(5)
                            .FirstControlEnabled(true));
    b.objects.push_back(ObjectRecord::Ai(2002, 106).FormulaDelayInMinutes(true).FormulaDelayCount(1));
    SubdeviceRecord formulas;
    formulas.objectCount = 2;
    formulas.portIndex = kFormulaDevicePort;
    b.subdevices.push_back(formulas);
    b.formulaMembers.push_back(FormulaMember::Object(0, 0, 1));
    b.formulaMembers.push_back(FormulaMember::Constant(0, 10, 1.0f));
    b.formulaMembers.push_back(FormulaMember::Object(1, 0, 2));
    b.formulaMembers.push_back(FormulaMember::Constant(1, 12, 2.5f));
    b.formulaMembers.push_back(FormulaMember::Operand(1, 10, 0));

    b.iec61850Texts = {"LD0/GGIO1.Ind1.stVal", "LD0/GGIO1.Ind2.stVal"};

    std::map<uint32_t, std::string> objectComments, deviceComments, portComments;
    for (uint32_t k = 0; k < b.objects.size(); ++k)
        objectComments[k] = ExampleObjectComment(k);
    for (uint32_t d = 0; d < b.subdevices.size(); ++d)
        if (!ExampleDeviceComment(d).empty())
            deviceComments[d] = ExampleDeviceComment(d);
    for (uint32_t p = 0; p < b.ports.size(); ++p)
        portComments[p] = ExamplePortComment(p);
    b.SetCommentText(b.CommentText(objectComments, deviceComments, portComments, ExampleXml()), commentBlockSize);
    return b;
}

std::string SetupFileBuilder::CommentText(const std::map<uint32_t, std::string>& objectComments,
                                          const std::map<uint32_t, std::string>& deviceComments,
                                          const std::map<uint32_t, std::string>& portComments,
                                          const std::string& extra) const
{
    std::set<uint16_t> formulas;
    for (const auto& m : formulaMembers)
        formulas.insert(m.formulaObjectIndex);
    const uint32_t F = static_cast<uint32_t>(formulas.size());
    const uint32_t O = static_cast<uint32_t>(objects.size());
    const uint32_t D = static_cast<uint32_t>(subdevices.size());
    const uint32_t P = static_cast<uint32_t>(ports.size());
    // The lines in the setup tool's order: 71 main-board objects (the 71
    // records before the formula results), the formula lines, the formula
    // results, the other objects, the devices, the ports.
    const uint32_t b1 = 71, b2 = b1 + F, b3 = b2 + F, b4 = O + F, b5 = O + F + D - P, b6 = O + F + D;
    const uint32_t lineCount = std::min<uint32_t>(std::max(b3, b6), 1000000);

    auto find = [](const std::map<uint32_t, std::string>& comments, uint32_t index) {
        auto entry = comments.find(index);
        return entry == comments.end() ? std::string() : entry->second;
    };
    std::vector<std::string> lines;
    for (uint32_t line = 0; line < lineCount; ++line) {
        if (line < b1)
            lines.push_back(find(objectComments, O - b1 - F + line));
        else if (line < b2)
            lines.push_back("formula " + std::to_string(line - b1));
        else if (line < b3)
            lines.push_back(find(objectComments, O - F + (line - b2)));
        else if (line < b4)
            lines.push_back(find(objectComments, line - b3));
        else if (line < b5)
            lines.push_back(find(deviceComments, line - b4));
        else if (line < b6)
            lines.push_back(find(portComments, line - b5));
        else
            lines.emplace_back();
    }
    return Lines(lines) + extra;
}

SetupFileBuilder& SetupFileBuilder::SetCommentText(const std::string& text, int blockSize)
{
    const Bytes packed = Compress(text, blockSize);
    commentBlock.assign(2, 0);
    PutU16(commentBlock, 0, static_cast<uint16_t>(std::min<std::size_t>(packed.size(), 0xFFFF)));
    Append(commentBlock, packed);
    return *this;
}

Bytes SetupFileBuilder::EncodeGeneral() const
{
    const GeneralBlock& g = general;
    Bytes b(64, 0);
    PutU16(b, 2, g.redundancyGroup2Ports);
    PutGeneralIp(b, 10, g.defaultGateway);
    PutU16(b, 14, g.configurationVersion);
    PutU8(b, 16, g.reserved16);
    PutU8(b, 17, g.reserved17);
    PutU16(b, 18, g.setupVersion);
    PutGeneralIp(b, 24, g.ipAddress);
    PutU16(b, 28, g.reserved28);
    PutU8(b, 30, g.hostBits);
    PutU16(b, 32, g.reserved32);
    PutU16(b, 34, g.reserved34);
    PutU16(b, 36, g.reserved36);
    const bool mainBoard = g.hasMainBoardFilter.value_or(mainBoardFilter.has_value());
    const uint8_t dido = g.didoFilterCount.value_or(static_cast<uint8_t>(didoFilters.size()));
    PutU16(b, 42, static_cast<uint16_t>((mainBoard ? 0x0800u : 0u) | ((dido & 0x0Fu) << 12)));
    PutBit(b, 44, 0, g.hasModem.value_or(modem.has_value()));
    PutBit(b, 44, 1, g.useSuppliedXmlOnly);
    PutU8(b, 46, g.tcpIpCount.value_or(static_cast<uint8_t>(tcpIp.size())));
    PutU8(b, 47, g.portCount.value_or(static_cast<uint8_t>(ports.size())));
    PutU16(b, 48, g.subdeviceCount.value_or(static_cast<uint16_t>(subdevices.size())));
    PutU16(b, 50, g.objectCount.value_or(static_cast<uint16_t>(objects.size())));
    PutU16(b, 52, g.formulaMemberCount.value_or(static_cast<uint16_t>(formulaMembers.size())));
    PutU16(b, 54, g.redundancyGroup0Ports);
    PutU16(b, 56, g.redundancyGroup1Ports);
    PutU16(b, 58, g.initializationTimeout);
    PutU8(b, 60, g.generalField60);
    PutBit(b, 61, 0, g.generalBit0);
    PutBit(b, 61, 1, g.gpsSyncEnabled);
    b[61] = static_cast<uint8_t>(b[61] | ((g.gpsPort & 3u) << 2));
    return b;
}

Bytes SetupFileBuilder::Build() const
{
    Bytes file = EncodeGeneral();
    if (mainBoardFilter)
        Append(file, mainBoardFilter->Encode());
    for (const auto& r : didoFilters)
        Append(file, r.Encode());
    if (modem) {
        Bytes block = *modem;
        block.resize(64, 0);
        Append(file, block);
    }
    for (const auto& r : ports)
        Append(file, r.Encode());
    for (const auto& r : subdevices)
        Append(file, r.Encode());
    for (const auto& r : objects)
        Append(file, r.Encode());
    for (const auto& r : formulaMembers)
        Append(file, r.Encode());
    for (const auto& r : tcpIp)
        Append(file, r.Encode());

    Bytes iec;
    if (iec61850Raw) {
        iec = *iec61850Raw;
    } else {
        for (const auto& text : iec61850Texts) {
            iec.push_back(static_cast<uint8_t>(text.size()));
            iec.insert(iec.end(), text.begin(), text.end());
        }
    }
    if (iec.size() % 2 != 0)
        iec.push_back(0);
    Bytes count(2, 0);
    PutU16(count, 0, iec61850WordCount.value_or(static_cast<uint16_t>(iec.size() / 2)));
    Append(file, count);
    Append(file, iec);

    Append(file, commentBlock);
    if (file.size() % 2 != 0)
        file.push_back(0);
    file.push_back(0);
    file.push_back(0);
    PutU16(file, 0, general.fileLengthWords.value_or(static_cast<uint16_t>(file.size() / 2)));
    RepairChecksum(file);
    return file;
}

std::string SetupFileBuilder::WriteTo(const std::string& path) const
{
    const Bytes file = Build();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

uint16_t SetupFileBuilder::Checksum(const Bytes& file)
{
    const std::size_t words = file.size() / 2;
    uint16_t sum = 0x0F0F;
    for (std::size_t w = 0; w + 1 < words; ++w)
        sum = static_cast<uint16_t>(sum + GetU16(file, 2 * w));
    return sum;
}

void SetupFileBuilder::RepairChecksum(Bytes& file)
{
    const std::size_t words = file.size() / 2;
    if (words == 0)
        return;
    PutU16(file, 2 * (words - 1), Checksum(file));
}

Bytes SetupFileBuilder::Compress(const std::string& text, int blockSize)
{
    // bzip2 output is at most 1% + 600 bytes longer than its input.
    unsigned int length = static_cast<unsigned int>(text.size() + text.size() / 100 + 1024);
    Bytes out(length);
    const int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                                const_cast<char*>(text.data()),
                                                static_cast<unsigned int>(text.size()), blockSize, 0, 0);
    if (result != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(length);
    return out;
}

std::string SetupFileBuilder::Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

} // namespace kavex::test
