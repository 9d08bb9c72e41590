#pragma once
// The 64-byte modem block of the binary setup file. The gateway reads it when
// the general block says it is present and writes it back unchanged; nothing
// reads its content.
#include <cstdint>
#include <cstdio>

#include "setup/binary/CQv3SetupRecord.h"
#include "setup/binary/CQv3SetupRecordSection.h"

class CQv3SetupModem : public CQv3SetupBlockSection<CQv3SetupRecord<Gateway::Setup::Layout::kModemSize>> {
public:
    using SModem = CQv3SetupRecord<Gateway::Setup::Layout::kModemSize>;

    CQv3SetupModem();
    ~CQv3SetupModem() override;

    static uint32_t getSize() { return SModem::size; }
};
