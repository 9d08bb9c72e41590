/*
 * Builds the ready-made default bytes of each record kind and hands out its layout. Each accessor
 * makes its layout on the first call and keeps it in a function-local static, so returned
 * references stay valid until static destruction. Make ties a field list to a size and has
 * WriteDefault fill the cached image, which RecordLayout::Default later copies. The two filter
 * blocks embed DI and AI filter records, so making them first makes those smaller layouts.
 */
#include "setup/binary/SetupRecordLayout.h"

#include <cstring>

namespace Gateway::Setup::Layout {

namespace {

// The step size must equal the filter layout's own size, or records overlap or leave gaps. Six AI
// filters of 4 bytes from offset 28 start at 28, 32 and so on to 48, ending at 52.
void DefaultFilters(uint8_t* record, std::size_t offset, std::size_t count, const RecordLayout& filter,
                    std::size_t size)
{
    for (std::size_t i = 0; i < count; ++i)
        filter.Default(record + offset + i * size);
}

// Every field of the layout at its default, other bits 0.
void WriteDefault(const RecordLayout& layout, uint8_t* record)
{
    // Clearing comes first because Set on a bit field keeps the neighbouring bits, and bytes that
    // no field covers are not written later.
    std::memset(record, 0, layout.size);
    for (std::size_t i = 0; i < layout.fieldCount; ++i)
        Set(*layout.fields[i], record, layout.fields[i]->defaultValue);
    // The two composite records are recognised by size alone, 52 and 212 bytes. Another layout of
    // either size would get filter values written into it.
    if (layout.size == kMainBoardFilterSize) {
        DefaultFilters(record, MainBoardFilter::kDiFilters, MainBoardFilter::kDiFilterCount, DiFilterRecord(),
                       DiFilter::kSize);
        DefaultFilters(record, MainBoardFilter::kAiFilters, MainBoardFilter::kAiFilterCount, AiFilterRecord(),
                       AiFilter::kSize);
    } else if (layout.size == kDidoFilterSize) {
        DefaultFilters(record, DidoFilter::kDiFilters, DidoFilter::kDiFilterCount, DiFilterRecord(), DiFilter::kSize);
        // The layout's field list holds only the device number, so the pulse lengths are set here,
        // at 196, 198, 200 and 202.
        for (std::size_t i = 0; i < DidoFilter::kDoPulseLengthCount; ++i)
            Set(Element(DidoFilter::doPulseLength, i, 2), record, DidoFilter::doPulseLength.defaultValue);
    }
}

// The layout keeps a pointer to the field array, not a copy, so the array must outlive it; callers
// pass static arrays.
template <std::size_t N>
RecordLayout Make(const char* name, std::size_t size, const Field* const (&fields)[N])
{
    RecordLayout layout{name, size, fields, N, {}};
    layout.defaults.resize(size);
    // Default() cannot be used here: after the resize it would take the zeroed buffer for the
    // finished image and copy it onto itself.
    WriteDefault(layout, layout.defaults.data());
    return layout;
}

} // namespace

// Stores the bit pattern, not a converted number: 1.0 becomes 0x3F800000, bytes 00 00 80 3F. The
// field must be a whole four-byte one, since a narrower one would drop the upper bits.
void SetFloat(const Field& field, uint8_t* record, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Set(field, record, bits);
}

// Bits are ORed in, so calls for several fields add up and the mask must start zeroed.
// hasMainBoardFilter gives 0x0800, setting 0x08 in byte 43; didoFilterCount then adds 0xF000,
// making that byte 0xF8.
void Cover(const Field& field, uint8_t* mask)
{
    uint32_t whole = Detail::ReadLittle(mask + field.offset, field.width);
    whole |= field.bitCount == 0 ? field.ValueMask() : field.ValueMask() << field.firstBit;
    Detail::WriteLittle(mask + field.offset, field.width, whole);
}

void RecordLayout::Default(uint8_t* record) const
{
    // A layout not built by Make may have no cached image, so its defaults are worked out field by
    // field.
    if (defaults.size() == size)
        std::memcpy(record, defaults.data(), size);
    else
        WriteDefault(*this, record);
}

const RecordLayout& GeneralRecord()
{
    using namespace General;
    static const Field* const fields[] = {
        &fileLengthWords, &redundancyGroup2Ports, &defaultGateway, &configurationVersion, &reserved16,
        &reserved17, &setupVersion, &ipAddress, &tcpPort, &hostBits, &reserved32, &reserved34, &reserved36,
        &hasMainBoardFilter, &didoFilterCount, &hasModem, &useSuppliedXmlOnly, &tcpIpCount, &portCount,
        &subdeviceCount, &objectCount, &formulaMemberCount, &redundancyGroup0Ports, &redundancyGroup1Ports,
        &initializationTimeout, &generalField60, &generalBit0, &gpsSyncEnabled, &gpsPort};
    static const RecordLayout layout = Make("general block", General::kSize, fields);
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
    static const RecordLayout layout = Make("port record", Port::kSize, fields);
    return layout;
}

const RecordLayout& TcpIpRecord()
{
    using namespace TcpIp;
    static const Field* const fields[] = {&prefixLength, &portIndex, &peerAddress, &ownAddress, &tcpPort};
    static const RecordLayout layout = Make("TCP/IP record", TcpIp::kSize, fields);
    return layout;
}

const RecordLayout& SubdeviceRecord()
{
    using namespace Subdevice;
    // Byte 3 shows fields sharing a byte: two of its three flags default to 1, so it becomes 0x03.
    static const Field* const fields[] = {&objectCount, &linkAddress, &deviceInUse, &minuteTimesyncDisabled,
                                          &timesyncForwardingDisabled, &asduAddress, &asduAddressLength,
                                          &objectAddressLength, &portIndex, &iecSubVersion, &signalBlockAddress};
    static const RecordLayout layout = Make("subdevice record", Subdevice::kSize, fields);
    return layout;
}

const RecordLayout& ObjectRecord()
{
    using namespace Object;
    // Several fields overlap, such as subType with masterDouble, or rawMax with formulaDelayCount
    // and statusOfDo. Their order is harmless only while the defaults are all 0; otherwise a later
    // field would overwrite an earlier one.
    static const Field* const fields[] = {
        &objectType, &initWithoutFlags, &inverted, &ledBlinking, &formulaExecutionCode, &slaveSubTypeCode,
        &formulaDelayInMinutes, &firstControlEnabled, &subType, &masterDouble, &selectCommandEnabled, &clearLeds,
        &analogOutputSubTypeLow, &analogOutputSubTypeHigh, &analogOutputFormat, &masterAddress, &masterAddressIndex, &slaveAddress,
        &deadband2, &deadband, &valueA, &valueB, &rawMax, &formulaDelayCount, &statusOfDo, &rawMin, &scaleMax,
        &scaleMin, &forbiddenPorts, &objectAddress};
    static const RecordLayout layout = Make("object record", Object::kSize, fields);
    return layout;
}

const RecordLayout& FormulaMemberRecord()
{
    using namespace FormulaMember;
    static const Field* const fields[] = {&formulaObjectIndex, &operation, &sourceType, &operandValue};
    static const RecordLayout layout = Make("formula member record", FormulaMember::kSize, fields);
    return layout;
}

const RecordLayout& DiFilterRecord()
{
    using namespace DiFilter;
    // Bytes 1, 10 and 11 belong to no field and stay 0 in the default record.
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
    // Code walking this list meets only the pulse length; the embedded filters must be reached
    // through their own layouts. The default image still covers them.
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
