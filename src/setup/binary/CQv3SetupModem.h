#pragma once
// The 64-byte modem block of the binary setup file. The gateway reads it when
// the general block says it is present and writes it back unchanged; nothing
// reads its content.
#include <cstdint>
#include <cstdio>

#include "setup/binary/CQv3SetupBase.h"
#include "setup/binary/CQv3SetupRecord.h"

class CQv3SetupModem : public CQv3SetupBase {
public:
    using SModem = CQv3SetupRecord<Gateway::Setup::Layout::kModemSize>;

    CQv3SetupModem();
    ~CQv3SetupModem() override;

    static uint32_t getSize() { return SModem::size; }

    // Reads the 64 bytes; false on a short read, which leaves the block as it
    // was.
    bool readFromFile(FILE* file);
    uint16_t writeToFile(FILE* file) const;

private:
    SModem m_data;
};
