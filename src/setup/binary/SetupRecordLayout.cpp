#include "setup/binary/SetupRecordLayout.h"

#include <cstring>

namespace Gateway::Setup::Layout {

namespace {

uint32_t ReadLittle(const uint8_t* bytes, std::size_t width)
{
    uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

void WriteLittle(uint8_t* bytes, std::size_t width, uint32_t value)
{
    for (std::size_t i = 0; i < width; ++i)
        bytes[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// The value in the order the field's encoding keeps it: a general-block
// address is the words (a*256+b), (c*256+d); a plain address the bytes a, b,
// c, d; both answer a.b.c.d as (a << 24 | b << 16 | c << 8 | d).
uint32_t Decode(const Field& field, uint32_t stored)
{
    switch (field.encoding) {
    case Encoding::GeneralIp:
        return ((stored & 0xFFFFu) << 16) | (stored >> 16);
    case Encoding::PlainIp:
        return ((stored & 0xFFu) << 24) | ((stored & 0xFF00u) << 8) | ((stored >> 8) & 0xFF00u) | (stored >> 24);
    default:
        return stored;
    }
}

uint32_t Encode(const Field& field, uint32_t value)
{
    // Both address orders are their own inverse.
    return Decode(field, value);
}

template <std::size_t N>
RecordLayout Make(const char* name, std::size_t size, const Field* const (&fields)[N])
{
    return RecordLayout{name, size, fields, N};
}

void DefaultFilters(uint8_t* record, std::size_t offset, std::size_t count, const RecordLayout& filter,
                    std::size_t size)
{
    for (std::size_t i = 0; i < count; ++i)
        filter.Default(record + offset + i * size);
}

} // namespace

uint32_t Get(const Field& field, const uint8_t* record)
{
    const uint32_t whole = ReadLittle(record + field.offset, field.width);
    if (field.bitCount == 0)
        return Decode(field, whole);
    return (whole >> field.firstBit) & field.ValueMask();
}

void Set(const Field& field, uint8_t* record, uint32_t value)
{
    if (field.bitCount == 0) {
        WriteLittle(record + field.offset, field.width, Encode(field, value) & field.ValueMask());
        return;
    }
    uint32_t whole = ReadLittle(record + field.offset, field.width);
    const uint32_t mask = field.ValueMask() << field.firstBit;
    whole = (whole & ~mask) | ((value << field.firstBit) & mask);
    WriteLittle(record + field.offset, field.width, whole);
}

void Cover(const Field& field, uint8_t* mask)
{
    uint32_t whole = ReadLittle(mask + field.offset, field.width);
    whole |= field.bitCount == 0 ? field.ValueMask() : field.ValueMask() << field.firstBit;
    WriteLittle(mask + field.offset, field.width, whole);
}

void RecordLayout::Default(uint8_t* record) const
{
    std::memset(record, 0, size);
    for (std::size_t i = 0; i < fieldCount; ++i)
        Set(*fields[i], record, fields[i]->defaultValue);
    if (size == kMainBoardFilterSize) {
        DefaultFilters(record, MainBoardFilter::kDiFilters, MainBoardFilter::kDiFilterCount, DiFilterRecord(),
                       DiFilter::kSize);
        DefaultFilters(record, MainBoardFilter::kAiFilters, MainBoardFilter::kAiFilterCount, AiFilterRecord(),
                       AiFilter::kSize);
    } else if (size == kDidoFilterSize) {
        DefaultFilters(record, DidoFilter::kDiFilters, DidoFilter::kDiFilterCount, DiFilterRecord(), DiFilter::kSize);
        for (std::size_t i = 0; i < DidoFilter::kDoPulseLengthCount; ++i)
            WriteLittle(record + DidoFilter::kDoPulseLengths + 2 * i, 2, MainBoardFilter::doPulseLength.defaultValue);
    }
}

const RecordLayout& GeneralRecord()
{
    using namespace General;
    static const Field* const fields[] = {
        &fileLengthWords, &redundancyGroup2Ports, &defaultGateway, &configurationVersion, &reserved16,
        &reserved17, &setupVersion, &ipAddress, &reserved28, &hostBits, &reserved32, &reserved34, &reserved36,
        &hasMainBoardFilter, &didoFilterCount, &hasModem, &useSuppliedXmlOnly, &tcpIpCount, &portCount,
        &subdeviceCount, &objectCount, &formulaMemberCount, &redundancyGroup0Ports, &redundancyGroup1Ports,
        &initializationTimeout, &generalField60, &generalBit0, &gpsSyncEnabled, &gpsPort};
    static const RecordLayout layout = Make("general block", 64, fields);
    return layout;
}

const RecordLayout& PortRecord()
{
    using namespace Port;
    static const Field* const fields[] = {
        &baudRateCode, &parityCode, &stopBitsCode, &flowControlCode, &slaveLinkAddress, &slaveAsduAddress,
        &communicationDelayMs, &slaveObjectAddressLength, &slaveAsduAddressLength, &protocolCode,
        &physicalPortId, &suppressEcho, &timesyncReceivingDisabled, &replaceTime, &linkOptionCode, &dataBitsCode,
        &iecSubVersion, &pollingTimeout, &protocolRemoveCount, &protocolRemoveTimeSec};
    static const RecordLayout layout = Make("port record", 32, fields);
    return layout;
}

const RecordLayout& TcpIpRecord()
{
    using namespace TcpIp;
    static const Field* const fields[] = {&prefixLength, &portIndex, &peerAddress, &ownAddress, &tcpPort};
    static const RecordLayout layout = Make("TCP/IP record", 12, fields);
    return layout;
}

const RecordLayout& SubdeviceRecord()
{
    using namespace Subdevice;
    static const Field* const fields[] = {&objectCount, &linkAddress, &deviceInUse, &minuteTimesyncDisabled,
                                          &timesyncForwardingDisabled, &asduAddress, &asduAddressLength,
                                          &objectAddressLength, &portIndex, &iecSubVersion, &signalBlockAddress};
    static const RecordLayout layout = Make("subdevice record", 20, fields);
    return layout;
}

const RecordLayout& ObjectRecord()
{
    using namespace Object;
    static const Field* const fields[] = {
        &objectType, &initWithoutFlags, &inverted, &ledBlinking, &formulaExecutionCode, &slaveSubTypeCode,
        &formulaDelayInMinutes, &firstControlEnabled, &subType, &masterDouble, &selectCommandEnabled, &clearLeds,
        &analogOutputSubTypeLow, &analogOutputSubTypeHigh, &analogOutputFormat, &masterAddress, &masterAddressIndex, &slaveAddress,
        &deadband2, &deadband, &valueA, &valueB, &rawMax, &formulaDelayCount, &statusOfDo, &rawMin, &scaleMax,
        &scaleMin, &forbiddenPorts, &objectAddress};
    static const RecordLayout layout = Make("object record", 36, fields);
    return layout;
}

const RecordLayout& FormulaMemberRecord()
{
    using namespace FormulaMember;
    static const Field* const fields[] = {&formulaObjectIndex, &operation, &sourceType, &operandValue};
    static const RecordLayout layout = Make("formula member record", 8, fields);
    return layout;
}

const RecordLayout& DiFilterRecord()
{
    using namespace DiFilter;
    static const Field* const fields[] = {&diFilterValue1, &diFilterValue2, &diFilterValue3,
                                          &diFilterValue4, &diFilterValue5, &diFilterValue6};
    static const RecordLayout layout = Make("DI filter", DiFilter::kSize, fields);
    return layout;
}

const RecordLayout& AiFilterRecord()
{
    using namespace AiFilter;
    static const Field* const fields[] = {&aiFilterValue1, &aiFilterValue2};
    static const RecordLayout layout = Make("AI filter", AiFilter::kSize, fields);
    return layout;
}

const RecordLayout& MainBoardFilterRecord()
{
    static const Field* const fields[] = {&MainBoardFilter::doPulseLength};
    static const RecordLayout layout = Make("main-board filter block", kMainBoardFilterSize, fields);
    return layout;
}

const RecordLayout& DidoFilterRecord()
{
    static const Field* const fields[] = {&DidoFilter::deviceNumber};
    static const RecordLayout layout = Make("DIDO filter record", kDidoFilterSize, fields);
    return layout;
}

} // namespace Gateway::Setup::Layout
