// The records of a plant model. A record starts from its defaults in the
// record table; over them come its keys with the key table's codec
// (RecordKeys::Encode), what the model decides beyond the keys (a port's
// protocol code, a device's port), then the keys that override those
// decisions (codes of other tools' files), and last the bits no key names
// ("extra"). The values of these fields that the reader and the checks need
// are worked out here in the same order, without the record.
#include "setuptool/PlantModel.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;

namespace {

uint32_t DefaultOf(const L::RecordLayout& layout, const L::Field& field)
{
    return L::Get(field, layout.defaults.data());
}

// The value a field ends with when the model decides it between the keys
// that override and the others: an overriding key's, else the decided one,
// else a key's, else the default.
uint32_t Decided(const RecordKeys& keys, const L::RecordLayout& layout, const L::Field& field,
                 const std::optional<uint32_t>& decided)
{
    if (auto value = keys.FieldValue(field, true))
        return *value;
    if (decided)
        return *decided;
    return keys.FieldValue(field).value_or(DefaultOf(layout, field));
}

// A port's record starts with its index as its serial line: a line key
// comes after it.
Bytes PortRecord(const PortModel& port, uint32_t index)
{
    Bytes record(L::PortRecord().size);
    uint8_t* r = record.data();
    L::PortRecord().Default(r);
    L::Set(L::Port::physicalPortId, r, index);
    port.record.Encode(r, false);
    if (port.protocolCode)
        L::Set(L::Port::protocolCode, r, *port.protocolCode);
    if (port.subVersion)
        L::Set(L::Port::iecSubVersion, r, *port.subVersion);
    port.record.Encode(r, true);
    L::Set(L::Port::flowControlCode, r, port.use);
    port.record.EncodeExtra(r, Section::Port);
    return record;
}

Bytes TcpIpRecord(const PortModel& port, uint32_t index)
{
    Bytes record(L::TcpIpRecord().size);
    L::TcpIpRecord().Default(record.data());
    L::Set(L::TcpIp::portIndex, record.data(), index);
    port.tcpRecord.Encode(record.data(), false);
    return record;
}

// A device's object count is the objects read, unless a key overrides it.
Bytes SubdeviceRecord(const DeviceModel& device)
{
    Bytes record(L::SubdeviceRecord().size);
    uint8_t* s = record.data();
    L::SubdeviceRecord().Default(s);
    device.record.Encode(s, false);
    if (device.portIndex)
        L::Set(L::Subdevice::portIndex, s, *device.portIndex);
    if (device.subVersion)
        L::Set(L::Subdevice::iecSubVersion, s, *device.subVersion);
    device.record.Encode(s, true);
    device.record.EncodeExtra(s, Section::Device);
    if (!device.record.Overrides(L::Subdevice::objectCount))
        L::Set(L::Subdevice::objectCount, s, device.objectsRead);
    return record;
}

// An object's kind decides its type before its keys are written.
Bytes ObjectRecord(const ObjectModel& object)
{
    Bytes record(L::ObjectRecord().size);
    uint8_t* o = record.data();
    L::ObjectRecord().Default(o);
    L::Set(L::Object::objectType, o, object.type);
    object.record.Encode(o, false);
    object.record.EncodeExtra(o, Section::Object, object.kinds);
    return record;
}

// A filter block: its DI and AI filters, the pulse lengths, then its own keys.
Bytes FilterBlock(const FilterModel& filter, Section section)
{
    const bool main = section == Section::MainBoardFilter;
    Bytes block(main ? L::kMainBoardFilterSize : L::kDidoFilterSize);
    (main ? L::MainBoardFilterRecord() : L::DidoFilterRecord()).Default(block.data());
    auto filters = [&block](const std::vector<RecordKeys>& list, std::size_t at, std::size_t size, Section fs) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            uint8_t* f = block.data() + at + i * size;
            list[i].Encode(f, false);
            list[i].EncodeExtra(f, fs);
        }
    };
    filters(filter.di, main ? L::MainBoardFilter::kDiFilters : L::DidoFilter::kDiFilters, L::DiFilter::kSize,
            Section::DiFilter);
    filters(filter.ai, L::MainBoardFilter::kAiFilters, L::AiFilter::kSize, Section::AiFilter);
    const L::Field& pulse = L::DidoFilter::doPulseLength;
    for (std::size_t i = 0; i < filter.doPulseLength.size(); ++i)
        if (filter.doPulseLength[i])
            L::Set(L::Element(pulse, i, pulse.width), block.data(), *filter.doPulseLength[i]);
    filter.record.Encode(block.data(), false);
    filter.record.EncodeExtra(block.data(), section);
    return block;
}

} // namespace

uint32_t PortModel::ProtocolCode() const
{
    return Decided(record, L::PortRecord(), L::Port::protocolCode, protocolCode);
}

uint32_t PortModel::SubVersion() const
{
    return Decided(record, L::PortRecord(), L::Port::iecSubVersion, subVersion);
}

uint32_t PortModel::Line(uint32_t index) const
{
    // The record starts with its index as its line; a line key comes after.
    return record.FieldValue(L::Port::physicalPortId).value_or(index);
}

uint32_t DeviceModel::PortIndex() const
{
    return Decided(record, L::SubdeviceRecord(), L::Subdevice::portIndex, portIndex);
}

uint32_t DeviceModel::SubVersion() const
{
    return Decided(record, L::SubdeviceRecord(), L::Subdevice::iecSubVersion, subVersion);
}

uint32_t ObjectModel::Address() const
{
    return record.FieldValue(L::Object::slaveAddress).value_or(DefaultOf(L::ObjectRecord(), L::Object::slaveAddress));
}

uint32_t ObjectModel::MasterAddress() const
{
    return record.FieldValue(L::Object::masterAddress)
        .value_or(DefaultOf(L::ObjectRecord(), L::Object::masterAddress));
}

SetupFileImage EncodePlant(const PlantModel& plant)
{
    SetupFileImage image;
    image.general.assign(L::GeneralRecord().size, 0);
    L::GeneralRecord().Default(image.general.data());
    plant.general.Encode(image.general.data(), false);
    plant.general.EncodeExtra(image.general.data(), Section::General);
    if (plant.fileSettings.oddByte)
        image.oddByte = static_cast<uint8_t>(*plant.fileSettings.oddByte);
    image.modem = plant.modem;
    if (plant.mainBoardFilter)
        image.mainBoardFilter = FilterBlock(*plant.mainBoardFilter, Section::MainBoardFilter);
    for (const FilterModel& filter : plant.didoFilters)
        image.didoFilters.push_back(FilterBlock(filter, Section::DidoFilter));

    image.ports.reserve(plant.ports.size());
    for (uint32_t p = 0; p < plant.ports.size(); ++p) {
        image.ports.push_back(PortRecord(plant.ports[p], p));
        if (plant.ports[p].Tcp() && !plant.rawTcpIp)
            image.tcpIp.push_back(TcpIpRecord(plant.ports[p], p));
    }
    if (plant.rawTcpIp)
        image.tcpIp = *plant.rawTcpIp;

    image.subdevices.reserve(plant.devices.size());
    for (const DeviceModel& device : plant.devices)
        image.subdevices.push_back(SubdeviceRecord(device));
    image.objects.reserve(plant.objects.size());
    for (const ObjectModel& object : plant.objects)
        image.objects.push_back(ObjectRecord(object));

    if (plant.rawFormulaMembers) {
        image.formulaMembers = *plant.rawFormulaMembers;
    } else {
        image.formulaMembers.reserve(plant.formulaMembers.size());
        for (const FormulaMemberModel& member : plant.formulaMembers)
            image.formulaMembers.push_back(member.Encode());
    }
    return image;
}

} // namespace Gateway::SetupTool
