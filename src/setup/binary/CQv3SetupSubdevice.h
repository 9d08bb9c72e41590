#pragma once
// The 20-byte subdevice records of the binary setup file, one per field device
// (or virtual device) that the gateway polls as master, and their comments.
// A subdevice's process objects are the next run of object records, as many
// as its record counts, in subdevice order.
//
// The record's fields are described in the record table
// (Gateway::Setup::Layout::Subdevice); the port index names a port record or
// one of the file frame's device indexes (the virtual, formula, DIDO and
// main-board devices).
//
// Every getter checks the record index: an index at or above the number of
// records logs "Warning: CQv3SetupSubdevice::<getter> index >=
// m_setupData.size()" through NErrorLogger and answers a fixed fallback.
#include <cstdint>
#include <cstdio>

#include "setup/binary/CQv3SetupBase.h"
#include "setup/binary/CQv3SetupPort.h"
#include "setup/binary/CQv3SetupRecord.h"
#include "setup/binary/CQv3SetupRecordSection.h"
#include "setup/model/CSetupProtocol.h"

class CQv3SetupSubdevice : public CQv3SetupRecordSection<CQv3SetupRecord<Gateway::Setup::Layout::Subdevice::kSize>>,
                           public CQv3SetupComments {
public:
    using SSubdeviceSetup = Record;

    CQv3SetupSubdevice();
    ~CQv3SetupSubdevice() override;

    uint32_t getSubdeviceCount() const;
    // Empties the section (records and comments) so that a rebuild after a
    // failed read starts from nothing.
    void clear() override;
    // Replaces the records by the one default record (the formula device,
    // in use, without objects); answers its size (20).
    uint32_t setDefault();

    uint32_t getObjectCount(uint32_t index) const;
    uint32_t getPortIndex(uint32_t index) const;
    uint32_t getLinkAddress(uint32_t index) const;
    uint32_t getAsduAddress(uint32_t index) const;
    uint32_t getAsduAddressLength(uint32_t index) const;
    uint32_t getObjectAddressLength(uint32_t index) const;
    uint32_t getProtocolSubVersion(uint32_t index) const;
    uint32_t SignalBlockAddress(uint32_t index) const;
    bool isDeviceInUse(uint32_t index) const;
    bool isMinuteTimesyncEnabled(uint32_t index) const;
    bool isTimesyncForwarding(uint32_t index) const;
    // No record field holds it: always false.
    bool isReplaceEventHours(uint32_t index) const;
    // The master protocol type of the device, from the protocol code of its
    // port (what CQv3SetupPort::getProtocol answers) and its sub-version.
    CSetupProtocol::EProtocol getMasterProtocol(uint32_t index, CQv3SetupPort::E_Protocol portProtocol) const;
};
