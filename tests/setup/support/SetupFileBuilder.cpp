/*
 * Builds a complete gateway setup file in memory for tests, from plain record values to bytes with
 * a matching length and checksum. Records are gathered in the builder's lists, by hand or through
 * Default and Example, and each one turns itself into a fixed-size block through the shared layout
 * table. Build then joins the general block, the sections in frame order, the IEC 61850 block and
 * the comment block, and fills in length and checksum at the end. Counts in the general block come
 * from the lists unless a test overrides them, so a file can contradict itself on purpose. Comment
 * text depends on those same lists, so it has to be made after they are filled.
 */
#include "setup/support/SetupFileBuilder.h"

#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

namespace kavex::test {

namespace L = Gateway::Setup::Layout;

namespace {

// a.b.c.d as the record table's address value.
uint32_t AddressValue(const Ip4& a)
{
    return L::Ip(a[0], a[1], a[2], a[3]);
}

} // namespace

// ---- Byte helpers ----

void PutU8(Bytes& b, std::size_t offset, uint8_t value)
{
    // The bounds-checked at() makes a wrong offset throw std::out_of_range instead of writing past
    // the buffer; the helpers below rely on the same check.
    b.at(offset) = value;
}

// Stores the low byte first: 0x1234 becomes 34 12. If only the second byte is out of range, the
// first has already been changed when the exception leaves.
void PutU16(Bytes& b, std::size_t offset, uint16_t value)
{
    b.at(offset) = static_cast<uint8_t>(value & 0xFF);
    b.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

// Stores the low 24 bits, low byte first, and drops the top byte without notice: 0x01ABCDEF
// becomes EF CD AB.
void PutU24(Bytes& b, std::size_t offset, uint32_t value)
{
    for (std::size_t i = 0; i < 3; ++i)
        b.at(offset + i) = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// Low byte first, like the narrower helpers: for i = 2 the value is shifted right by 16 bits and
// lands at offset + 2.
void PutU32(Bytes& b, std::size_t offset, uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        b.at(offset + i) = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// Stores the float's bit pattern, not a converted number: 1.0f has the bits 0x3F800000 and is
// written as 00 00 80 3F.
void PutFloat(Bytes& b, std::size_t offset, float value)
{
    uint32_t bits;
    // Copying the bytes is the well-defined way to get at the bits; reading the float through a
    // uint32_t pointer would break the aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    PutU32(b, offset, bits);
}

// The reverse of PutU16: bytes 34 12 give 0x1234. The bytes are promoted to int for the shift,
// hence the cast back to 16 bits.
uint16_t GetU16(const Bytes& b, std::size_t offset)
{
    return static_cast<uint16_t>(b.at(offset) | (b.at(offset + 1) << 8));
}

// Changes one bit and keeps the other seven of that byte. Bit 0 is the lowest, so bit 5 uses the
// mask 0x20. The bit must be 0 to 7; a mask for bit 8 or above is lost in the cast to uint8_t and
// leaves the byte as it was.
void PutBit(Bytes& b, std::size_t offset, unsigned bit, bool value)
{
    if (value)
        b.at(offset) = static_cast<uint8_t>(b.at(offset) | (1u << bit));
    else
        b.at(offset) = static_cast<uint8_t>(b.at(offset) & ~(1u << bit));
}

namespace {


// The two buffers must be different objects, since a vector may not insert a range of its own
// elements into itself.
void Append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

// ---- Records ----

Bytes PortRecord::Encode() const
{
    namespace P = L::Port;
    // The buffer starts zeroed at the size the layout table gives, so a byte that no field below
    // covers is written as 0. The other Encode methods work the same way.
    Bytes b(L::PortRecord().size, 0);
    uint8_t* r = b.data();
    L::Set(P::baudRateCode, r, baudRateCode);
    L::Set(P::parityCode, r, parityCode);
    L::Set(P::stopBitsCode, r, stopBitsCode);
    L::Set(P::flowControlCode, r, flowControlCode);
    L::Set(P::slaveLinkAddress, r, slaveLinkAddress);
    L::Set(P::slaveAsduAddress, r, slaveAsduAddress);
    L::Set(P::communicationDelayMs, r, communicationDelayMs);
    L::Set(P::slaveObjectAddressLength, r, slaveObjectAddressLength);
    L::Set(P::slaveAsduAddressLength, r, slaveAsduAddressLength);
    L::Set(P::protocolCode, r, protocolCode);
    L::Set(P::physicalPortId, r, physicalPortId);
    L::Set(P::suppressEcho, r, suppressEcho);
    L::Set(P::timesyncReceivingDisabled, r, timesyncReceivingDisabled);
    L::Set(P::replaceTime, r, replaceTime);
    L::Set(P::linkOptionCode, r, linkOptionCode);
    L::Set(P::dataBitsCode, r, dataBitsCode);
    L::Set(P::iecSubVersion, r, iecSubVersion);
    L::Set(P::pollingTimeout, r, pollingTimeout);
    L::Set(P::protocolRemoveCount, r, protocolRemoveCount);
    L::Set(P::protocolRemoveTimeSec, r, protocolRemoveTimeSec);
    return b;
}

Bytes TcpIpRecord::Encode() const
{
    Bytes b(L::TcpIpRecord().size, 0);
    L::Set(L::TcpIp::prefixLength, b.data(), prefixLength);
    L::Set(L::TcpIp::portIndex, b.data(), portIndex);
    // Addresses are held as four separate parts and become one number only here, through
    // AddressValue, so that the layout can store them like any other integer field.
    L::Set(L::TcpIp::peerAddress, b.data(), AddressValue(peerAddress));
    L::Set(L::TcpIp::ownAddress, b.data(), AddressValue(ownAddress));
    L::Set(L::TcpIp::tcpPort, b.data(), tcpPort);
    return b;
}

Bytes SubdeviceRecord::Encode() const
{
    namespace S = L::Subdevice;
    // Only objectCount ties a subdevice to its objects; the objects themselves are encoded in a
    // section of their own.
    Bytes b(L::SubdeviceRecord().size, 0);
    uint8_t* r = b.data();
    L::Set(S::objectCount, r, objectCount);
    L::Set(S::linkAddress, r, linkAddress);
    L::Set(S::deviceInUse, r, deviceInUse);
    L::Set(S::minuteTimesyncDisabled, r, minuteTimesyncDisabled);
    L::Set(S::timesyncForwardingDisabled, r, timesyncForwardingDisabled);
    L::Set(S::asduAddress, r, asduAddress);
    L::Set(S::asduAddressLength, r, asduAddressLength);
    L::Set(S::objectAddressLength, r, objectAddressLength);
    L::Set(S::portIndex, r, portIndex);
    L::Set(S::iecSubVersion, r, iecSubVersion);
    L::Set(S::signalBlockAddress, r, signalBlockAddress);
    return b;
}

// Unlike the other records, an object keeps its encoded bytes from the start, and the setters
// write straight into them. There is no separate set of values to encode later, and when a setter
// is called twice the last call wins.
ObjectRecord::ObjectRecord(uint8_t type) : m_bytes(L::ObjectRecord().size, 0)
{
    Type(type);
}

// The setters return a reference to the temporary record, and returning by value copies it before
// the temporary ends. The caller may go on chaining setters on the result, as Example does. The
// four factories below follow the same pattern.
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
    L::Set(L::Object::objectType, m_bytes.data(), type);
    return *this;
}

ObjectRecord& ObjectRecord::InitWithoutFlags(bool value)
{
    L::Set(L::Object::initWithoutFlags, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::Inverted(bool value)
{
    L::Set(L::Object::inverted, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::LedBlinking(bool value)
{
    L::Set(L::Object::ledBlinking, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::FormulaExecutionCode(uint8_t code)
{
    L::Set(L::Object::formulaExecutionCode, m_bytes.data(), code);
    return *this;
}

ObjectRecord& ObjectRecord::SlaveSubTypeCode(uint8_t code)
{
    L::Set(L::Object::slaveSubTypeCode, m_bytes.data(), code);
    return *this;
}

ObjectRecord& ObjectRecord::FormulaDelayInMinutes(bool value)
{
    L::Set(L::Object::formulaDelayInMinutes, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::FirstControlEnabled(bool value)
{
    L::Set(L::Object::firstControlEnabled, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::SubType(uint8_t value)
{
    L::Set(L::Object::subType, m_bytes.data(), value);
    return *this;
}

// Both fields are written on each call, so a later call that gives only the address also sets the
// index back to its default argument.
ObjectRecord& ObjectRecord::MasterAddress(uint32_t address, uint8_t index)
{
    L::Set(L::Object::masterAddress, m_bytes.data(), address);
    L::Set(L::Object::masterAddressIndex, m_bytes.data(), index);
    return *this;
}

ObjectRecord& ObjectRecord::SlaveAddress(uint32_t address)
{
    L::Set(L::Object::slaveAddress, m_bytes.data(), address);
    return *this;
}

// A field apart from the 16-bit one that Deadband writes; setting one leaves the other alone.
ObjectRecord& ObjectRecord::Deadband2(uint8_t value)
{
    L::Set(L::Object::deadband2, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::Deadband(uint16_t value)
{
    L::Set(L::Object::deadband, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::ValueA(uint8_t value)
{
    L::Set(L::Object::valueA, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::ValueB(uint8_t value)
{
    L::Set(L::Object::valueB, m_bytes.data(), value);
    return *this;
}

// The range and scale limits are floats and go through SetFloat, while the integer and flag fields
// use Set.
ObjectRecord& ObjectRecord::RawMax(float value)
{
    L::SetFloat(L::Object::rawMax, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::FormulaDelayCount(uint8_t count)
{
    L::Set(L::Object::formulaDelayCount, m_bytes.data(), count);
    return *this;
}

// Links a status input to its output by the output's slave address, not by record number: in
// Example, Di(107) carries 105, the slave address of the DO in record 4.
ObjectRecord& ObjectRecord::StatusOfDo(uint32_t slaveAddress)
{
    L::Set(L::Object::statusOfDo, m_bytes.data(), slaveAddress);
    return *this;
}

ObjectRecord& ObjectRecord::RawMin(float value)
{
    L::SetFloat(L::Object::rawMin, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::ScaleMax(float value)
{
    L::SetFloat(L::Object::scaleMax, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::ScaleMin(float value)
{
    L::SetFloat(L::Object::scaleMin, m_bytes.data(), value);
    return *this;
}

ObjectRecord& ObjectRecord::ForbiddenPorts(uint16_t list)
{
    L::Set(L::Object::forbiddenPorts, m_bytes.data(), list);
    return *this;
}

ObjectRecord& ObjectRecord::ObjectAddress(uint16_t address)
{
    L::Set(L::Object::objectAddress, m_bytes.data(), address);
    return *this;
}

// The operand is a record number in the file's object list, stored as four bytes, low byte first.
// The cast keeps the bit pattern of a negative number, so -1 is stored as FF FF FF FF and a test
// can write a reference that matches no record.
FormulaMember FormulaMember::Object(uint16_t formula, uint8_t operation, int32_t objectRecord)
{
    FormulaMember m{formula, operation, kSourceObject, Bytes(4, 0)};
    PutU32(m.operandValue, 0, static_cast<uint32_t>(objectRecord));
    return m;
}

// Uses the same four operand bytes as Object but fills them with float bits: 2.5f is 0x40200000
// and is stored as 00 00 20 40. Only sourceType tells a reader which meaning applies.
FormulaMember FormulaMember::Constant(uint16_t formula, uint8_t operation, float value)
{
    FormulaMember m{formula, operation, kSourceConstant, Bytes(4, 0)};
    PutFloat(m.operandValue, 0, value);
    return m;
}

// Stored like a record number, so sourceType alone separates operand 0 from object record 0.
FormulaMember FormulaMember::Operand(uint16_t formula, uint8_t operation, int32_t operandIndex)
{
    FormulaMember m{formula, operation, kSourceOperand, Bytes(4, 0)};
    PutU32(m.operandValue, 0, static_cast<uint32_t>(operandIndex));
    return m;
}

// A time source has no operand of its own, so the four bytes stay zero.
FormulaMember FormulaMember::Time(uint16_t formula, uint8_t operation)
{
    return FormulaMember{formula, operation, kSourceTime, Bytes(4, 0)};
}

Bytes FormulaMember::Encode() const
{
    namespace F = L::FormulaMember;
    Bytes b(L::FormulaMemberRecord().size, 0);
    L::Set(F::formulaObjectIndex, b.data(), formulaObjectIndex);
    L::Set(F::operation, b.data(), operation);
    L::Set(F::sourceType, b.data(), sourceType);
    // Exactly four bytes belong to the operand. A shorter operandValue leaves the rest zero, and a
    // longer one is cut so that it can't run into whatever follows the field.
    for (std::size_t i = 0; i < 4 && i < operandValue.size(); ++i)
        b[F::operandValue.offset + i] = operandValue[i];
    return b;
}

Bytes DiFilter::Encode() const
{
    namespace D = L::DiFilter;
    // This block is not a section by itself; MainBoardFilter and DidoFilterRecord copy it into
    // their own buffers at steps of kSize.
    Bytes b(D::kSize, 0);
    L::Set(D::diFilterValue1, b.data(), v1);
    L::Set(D::diFilterValue2, b.data(), v2);
    L::Set(D::diFilterValue3, b.data(), v3);
    L::Set(D::diFilterValue4, b.data(), v4);
    L::Set(D::diFilterValue5, b.data(), v5);
    L::Set(D::diFilterValue6, b.data(), v6);
    return b;
}

Bytes AiFilter::Encode() const
{
    Bytes b(L::AiFilter::kSize, 0);
    L::Set(L::AiFilter::aiFilterValue1, b.data(), v1);
    L::Set(L::AiFilter::aiFilterValue2, b.data(), v2);
    return b;
}

Bytes MainBoardFilter::Encode() const
{
    namespace M = L::MainBoardFilter;
    Bytes b(L::kMainBoardFilterSize, 0);
    for (std::size_t i = 0; i < di.size(); ++i) {
        const Bytes f = di[i].Encode();
        // Filter i starts i * kSize bytes after kDiFilters. std::copy does no bounds check here,
        // so the number of filters has to agree with the space the layout reserves for them.
        std::copy(f.begin(), f.end(), b.begin() + static_cast<std::ptrdiff_t>(M::kDiFilters + i * L::DiFilter::kSize));
    }
    L::Set(M::doPulseLength, b.data(), doPulseLength);
    for (std::size_t i = 0; i < ai.size(); ++i) {
        const Bytes f = ai[i].Encode();
        std::copy(f.begin(), f.end(), b.begin() + static_cast<std::ptrdiff_t>(M::kAiFilters + i * L::AiFilter::kSize));
    }
    return b;
}

Bytes DidoFilterRecord::Encode() const
{
    namespace D = L::DidoFilter;
    Bytes b(L::kDidoFilterSize, 0);
    L::Set(D::deviceNumber, b.data(), deviceNumber);
    for (std::size_t i = 0; i < di.size(); ++i) {
        const Bytes f = di[i].Encode();
        std::copy(f.begin(), f.end(), b.begin() + static_cast<std::ptrdiff_t>(D::kDiFilters + i * L::DiFilter::kSize));
    }
    // The layout names one pulse length field, and Element derives from it the field for entry i.
    for (std::size_t i = 0; i < doPulseLength.size(); ++i)
        L::Set(L::Element(D::doPulseLength, i, 2), b.data(), doPulseLength[i]);
    return b;
}

// ---- The file ----

SetupFileBuilder SetupFileBuilder::Default(uint32_t portCount)
{
    // Makes a small setup with portCount serial and network ports, one TCP/IP record and one
    // subdevice, and no objects or comments. portCount must be at least 1, because the last port
    // is the one the TCP/IP record refers to.
    SetupFileBuilder builder;
    for (uint32_t i = 0; i < portCount; ++i) {
        PortRecord port;
        port.physicalPortId = static_cast<uint16_t>(i);
        // Only the last port gets the settings that differ from PortRecord's defaults. With
        // portCount 5, ports 0 to 3 keep the defaults and port 4 is changed.
        if (i + 1 == portCount) {
            port.flowControlCode = 3;
            port.slaveObjectAddressLength = 3;
            port.iecSubVersion = 3;
        }
        builder.ports.push_back(port);
    }
    TcpIpRecord tcp;
    // Has to name the port changed in the loop: 4 for five ports. A portCount of 0 would wrap in
    // the subtraction and be stored as 255.
    tcp.portIndex = static_cast<uint8_t>(portCount - 1);
    builder.tcpIp.push_back(tcp);
    builder.subdevices.push_back(SubdeviceRecord());
    return builder;
}

// Kept as a function of the record number so that a test can work out the expected text for a
// record instead of repeating it: record 7 gives "object 7".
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

// Fills a setup with 3 ports, 6 subdevices and 85 objects. The objects form one shared list in
// which each subdevice's run follows that of the one before, so the order of the push_back calls
// matters: inserting an object shifts the later record numbers, which the formula members and the
// comment texts use. The blockSize argument only affects how the comment text is compressed.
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
    // The position of slave104 in the port list, which here equals its physicalPortId.
    tcp.portIndex = 2;
    tcp.prefixLength = 16;
    tcp.ownAddress = {10, 0, 0, 5};
    b.tcpIp.push_back(tcp);

    // Subdevice 0: IEC 60870-5-101 master on port 1.
    b.objects.push_back(ObjectRecord::Di(101));  // 0: status DI (no address at the device)
    b.objects.push_back(ObjectRecord::Di(102, 2).Inverted(true).SlaveSubTypeCode(1));  // 1
    b.objects.push_back(ObjectRecord::Ai(103, 3).RawMin(0).RawMax(4095).ScaleMin(0).ScaleMax(100).Deadband(50));  // 2
    b.objects.push_back(ObjectRecord::Cn(104, 4).Deadband(10).RawMin(0).RawMax(65535));  // 3
    b.objects.push_back(ObjectRecord::Do(105, 5).SubType(0x03));  // 4: double, select
    b.objects.push_back(ObjectRecord::Ao(106, 6).RawMin(0).RawMax(1000).ScaleMin(0).ScaleMax(10));  // 5
    SubdeviceRecord dev0;
    // Has to match the number of objects pushed just above, here records 0 to 5. Too small or too
    // large a count would shift the runs of the subdevices that follow.
    dev0.objectCount = 6;
    dev0.linkAddress = 3;
    dev0.asduAddress = 3;
    dev0.portIndex = 1;
    dev0.iecSubVersion = 0;
    dev0.minuteTimesyncDisabled = false;
    b.subdevices.push_back(dev0);

    // Subdevice 1: IEC 60870-5-103 master on port 1; its DI is the status
    // input of subdevice 0's DO.
    b.objects.push_back(ObjectRecord::Di(107).StatusOfDo(105));  // 6: status DI
    b.objects.push_back(ObjectRecord::Ai(108, 11).ForbiddenPorts(1));  // 7: not on port 0
    SubdeviceRecord dev1;
    dev1.objectCount = 2;
    dev1.linkAddress = 4;
    dev1.asduAddress = 4;
    dev1.portIndex = 1;
    dev1.iecSubVersion = 2;
    b.subdevices.push_back(dev1);

    // Subdevice 2: the virtual device mirroring records 1 and 2.
    b.objects.push_back(ObjectRecord::Di(109));  // 8: status DI
    // The master address 103 is the slave address of record 2, the analog input this one mirrors.
    b.objects.push_back(ObjectRecord::Ai(110, 103));  // 9
    SubdeviceRecord virt;
    virt.objectCount = 2;
    // A special constant stands here instead of a position in the port list; the module, main
    // board and formula devices below do the same.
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
    // The same number as the subdevice's linkAddress, so that the filter and the subdevice both
    // name module 2. Filters and pulse lengths not set here keep their defaults.
    didoFilter.deviceNumber = 2;
    didoFilter.di[0] = DiFilter{7, 8, 90, 10, 11, 2};
    didoFilter.doPulseLength[0] = 250;
    b.didoFilters.push_back(didoFilter);

    // Subdevice 4: the main board's 71 I/O objects (records 12 to 82): 64
    // inputs on its two DI channels, 6 analog inputs, 1 output.
    for (uint32_t k = 0; k < 64; ++k)
        b.objects.push_back(ObjectRecord::Di(1001 + k, 1 + k % 2));
    // The slave addresses run on without a gap: 1001 to 1064 for the inputs above, 1065 to 1070
    // here and 1071 for the output, which makes 64 + 6 + 1 = 71 objects.
    for (uint32_t k = 0; k < 6; ++k)
        b.objects.push_back(ObjectRecord::Ai(1065 + k, 1 + k));
    b.objects.push_back(ObjectRecord::Do(1071, 1));
    SubdeviceRecord mainBoard;
    mainBoard.objectCount = 71;
    mainBoard.portIndex = kMainModulePort;
    b.subdevices.push_back(mainBoard);
    // Giving the optional a value, even a default one, is what makes the general block announce
    // the filter and AppendSection write it.
    b.mainBoardFilter = MainBoardFilter();

    // Subdevice 5: the formula device (records 83 and 84).
    b.objects.push_back(ObjectRecord::Di(2001, 105).FormulaExecutionCode(1).FormulaDelayCount(5)
                            .FirstControlEnabled(true));
    // The master address 106 is the slave address of the AO in record 5, just as 105 above is that
    // of the DO in record 4.
    b.objects.push_back(ObjectRecord::Ai(2002, 106).FormulaDelayInMinutes(true).FormulaDelayCount(1));
    SubdeviceRecord formulas;
    formulas.objectCount = 2;
    formulas.portIndex = kFormulaDevicePort;
    b.subdevices.push_back(formulas);
    // Two members carry formula index 0 and three carry index 1. Their object operands are the
    // record numbers 1 and 2, so they depend on the order in which the objects were pushed.
    b.formulaMembers.push_back(FormulaMember::Object(0, 0, 1));
    b.formulaMembers.push_back(FormulaMember::Constant(0, 10, 1.0f));
    b.formulaMembers.push_back(FormulaMember::Object(1, 0, 2));
    b.formulaMembers.push_back(FormulaMember::Constant(1, 12, 2.5f));
    b.formulaMembers.push_back(FormulaMember::Operand(1, 10, 0));

    b.iec61850Texts = {"LD0/GGIO1.Ind1.stVal", "LD0/GGIO1.Ind2.stVal"};

    // The maps are keyed by position in the builder's lists. Only devices 0 to 2 get an entry,
    // because ExampleDeviceComment returns an empty string for the other three.
    std::map<uint32_t, std::string> objectComments, deviceComments, portComments;
    for (uint32_t k = 0; k < b.objects.size(); ++k)
        objectComments[k] = ExampleObjectComment(k);
    for (uint32_t d = 0; d < b.subdevices.size(); ++d)
        if (!ExampleDeviceComment(d).empty())
            deviceComments[d] = ExampleDeviceComment(d);
    for (uint32_t p = 0; p < b.ports.size(); ++p)
        portComments[p] = ExamplePortComment(p);
    // Comes last because CommentText counts the lists; a record added after this would not be
    // reflected in the comment lines.
    b.SetCommentText(b.CommentText(objectComments, deviceComments, portComments, ExampleXml()), commentBlockSize);
    return b;
}

// Lays out the comment lines for the records held at the moment of the call. For Example the plan
// is made from O = 85, F = 2, D = 6 and P = 3.
std::string SetupFileBuilder::CommentText(const std::map<uint32_t, std::string>& objectComments,
                                          const std::map<uint32_t, std::string>& deviceComments,
                                          const std::map<uint32_t, std::string>& portComments,
                                          const std::string& extra) const
{
    // The plan needs the number of formulas, not of members, so the set drops repeated indexes:
    // Example's five members carry the indexes 0 and 1 and give F = 2.
    std::set<uint16_t> formulas;
    for (const auto& m : formulaMembers)
        formulas.insert(m.formulaObjectIndex);
    const uint32_t F = static_cast<uint32_t>(formulas.size());
    const uint32_t O = static_cast<uint32_t>(objects.size());
    const uint32_t D = static_cast<uint32_t>(subdevices.size());
    const uint32_t P = static_cast<uint32_t>(ports.size());
    // The lines in the setup tool's order (the frame's comment line plan).
    namespace Frame = Gateway::Setup::Frame;
    return Frame::WriteCommentText(Frame::CommentLinePlan(O, F, D, P),
                                   Frame::Comments{objectComments, deviceComments, portComments, {}}, extra);
}

// Replaces any earlier comment block. The text is compressed and framed right away, so Build only
// appends the stored bytes.
SetupFileBuilder& SetupFileBuilder::SetCommentText(const std::string& text, int blockSize)
{
    commentBlock = Gateway::Setup::Frame::CommentBlock(Compress(text, blockSize));
    return *this;
}

// Each count and presence flag is an optional override: when a test leaves it empty, it is taken
// from the matching list or optional. The file length is not written here, since it is known only
// once Build has joined all the parts.
Bytes SetupFileBuilder::EncodeGeneral() const
{
    namespace G = L::General;
    const GeneralBlock& g = general;
    Bytes b(L::GeneralRecord().size, 0);
    uint8_t* r = b.data();
    L::Set(G::redundancyGroup2Ports, r, g.redundancyGroup2Ports);
    L::Set(G::defaultGateway, r, AddressValue(g.defaultGateway));
    L::Set(G::configurationVersion, r, g.configurationVersion);
    L::Set(G::reserved16, r, g.reserved16);
    L::Set(G::reserved17, r, g.reserved17);
    L::Set(G::setupVersion, r, g.setupVersion);
    L::Set(G::ipAddress, r, AddressValue(g.ipAddress));
    L::Set(G::tcpPort, r, g.tcpPort);
    L::Set(G::hostBits, r, g.hostBits);
    L::Set(G::reserved32, r, g.reserved32);
    L::Set(G::reserved34, r, g.reserved34);
    L::Set(G::reserved36, r, g.reserved36);
    L::Set(G::hasMainBoardFilter, r, g.hasMainBoardFilter.value_or(mainBoardFilter.has_value()));
    // Counts taken from a list are narrowed to the width of their field. An 8-bit count such as
    // this one holds up to 255, and 256 entries would be announced as 0.
    L::Set(G::didoFilterCount, r, g.didoFilterCount.value_or(static_cast<uint8_t>(didoFilters.size())));
    L::Set(G::hasModem, r, g.hasModem.value_or(modem.has_value()));
    L::Set(G::useSuppliedXmlOnly, r, g.useSuppliedXmlOnly);
    L::Set(G::tcpIpCount, r, g.tcpIpCount.value_or(static_cast<uint8_t>(tcpIp.size())));
    L::Set(G::portCount, r, g.portCount.value_or(static_cast<uint8_t>(ports.size())));
    L::Set(G::subdeviceCount, r, g.subdeviceCount.value_or(static_cast<uint16_t>(subdevices.size())));
    L::Set(G::objectCount, r, g.objectCount.value_or(static_cast<uint16_t>(objects.size())));
    L::Set(G::formulaMemberCount, r, g.formulaMemberCount.value_or(static_cast<uint16_t>(formulaMembers.size())));
    L::Set(G::redundancyGroup0Ports, r, g.redundancyGroup0Ports);
    L::Set(G::redundancyGroup1Ports, r, g.redundancyGroup1Ports);
    L::Set(G::initializationTimeout, r, g.initializationTimeout);
    L::Set(G::generalField60, r, g.generalField60);
    L::Set(G::generalBit0, r, g.generalBit0);
    L::Set(G::gpsSyncEnabled, r, g.gpsSyncEnabled);
    L::Set(G::gpsPort, r, g.gpsPort);
    return b;
}

namespace {

// Works for any record type with a const Encode() that returns Bytes. An empty list adds nothing,
// so its section takes no room in the file.
template <class Record>
void AppendAll(Bytes& file, const std::vector<Record>& records)
{
    for (const auto& r : records)
        Append(file, r.Encode());
}

} // namespace

// Adds the bytes of one section and leaves the order to Build. What is written depends on the data
// held, not on the general block's flags and counts, which a test may have overridden.
void SetupFileBuilder::AppendSection(Bytes& file, Gateway::Setup::Frame::Section section) const
{
    using Gateway::Setup::Frame::Section;
    switch (section) {
    case Section::MainBoardFilter:
        if (mainBoardFilter)
            Append(file, mainBoardFilter->Encode());
        break;
    case Section::DidoFilters: AppendAll(file, didoFilters); break;
    case Section::Modem:
        if (modem) {
            Bytes block = *modem;
            // Brings the block to the fixed modem size, adding zeros to a short one and cutting a
            // long one, so that the next section starts where the frame expects it. The work is
            // done on a copy because the builder must stay unchanged.
            block.resize(Gateway::Setup::Frame::RecordSize(Section::Modem), 0);
            Append(file, block);
        }
        break;
    case Section::Ports: AppendAll(file, ports); break;
    case Section::Subdevices: AppendAll(file, subdevices); break;
    case Section::Objects: AppendAll(file, objects); break;
    case Section::FormulaMembers: AppendAll(file, formulaMembers); break;
    case Section::TcpIp: AppendAll(file, tcpIp); break;
    }
}

Bytes SetupFileBuilder::Build() const
{
    // Every record the builder holds, whatever counts the general block
    // announces (a test may make them disagree).
    Bytes file = EncodeGeneral();
    // The order comes from the frame's own table, so the builder keeps no second list that could
    // drift from it.
    for (Gateway::Setup::Frame::Section section : Gateway::Setup::Frame::kSectionOrder)
        AppendSection(file, section);

    namespace Frame = Gateway::Setup::Frame;
    // Raw bytes, when given, take the place of the block made from iec61850Texts, which lets a
    // test supply content that the texts could not produce.
    Append(file, Frame::Iec61850Block(iec61850Raw ? *iec61850Raw : Frame::Iec61850Texts(iec61850Texts),
                                      iec61850WordCount));

    Append(file, commentBlock);
    // The length is counted in 16-bit words, so the size must be even. A body of 101 bytes is
    // padded to 102, the two closing zero bytes make it 104, and the length becomes 52.
    if (file.size() % 2 != 0)
        file.push_back(0);
    file.push_back(0);
    file.push_back(0);
    // Set only now that the size is final. The cast keeps 16 bits, so the field can express at
    // most 65535 words. An override lets a test announce a wrong length.
    L::Set(L::General::fileLengthWords, file.data(),
           general.fileLengthWords.value_or(static_cast<uint16_t>(file.size() / 2)));
    // Must stay the last step, since it works on the whole buffer and a later change to the bytes
    // would leave the checksum out of date.
    RepairChecksum(file);
    return file;
}

// Builds the file afresh on each call and replaces what is at the path. The path is returned so
// that the call can be used directly as an argument.
std::string SetupFileBuilder::WriteTo(const std::string& path) const
{
    const Bytes file = Build();
    // Binary mode keeps bytes that happen to equal a newline from being translated on platforms
    // that do so.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // A stream that could not be opened is also in a failed state here, so this one check covers
    // both opening and writing.
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

uint16_t SetupFileBuilder::Checksum(const Bytes& file)
{
    return Gateway::Setup::Frame::Checksum(file.data(), file.size());
}

// Works in place on the caller's buffer. After patching a built file with the Put helpers, call
// this to bring the checksum back in line with the bytes.
void SetupFileBuilder::RepairChecksum(Bytes& file)
{
    Gateway::Setup::Frame::RepairChecksum(file.data(), file.size());
}

Bytes SetupFileBuilder::Compress(const std::string& text, int blockSize)
{
    return Gateway::Setup::Frame::CompressComment(text, blockSize);
}

// Ends every line with CR LF, the last one included: {"a", "b"} gives "a\r\nb\r\n", and an empty
// list gives an empty string.
std::string SetupFileBuilder::Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

} // namespace kavex::test
