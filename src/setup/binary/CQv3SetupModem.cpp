#include "setup/binary/CQv3SetupModem.h"

CQv3SetupModem::CQv3SetupModem() = default;
CQv3SetupModem::~CQv3SetupModem() = default;

bool CQv3SetupModem::readFromFile(FILE* file)
{
    SModem block;
    if (!readBytes(file, block.data(), SModem::size)) {
        return false;
    }
    m_data = block;
    return true;
}

uint16_t CQv3SetupModem::writeToFile(FILE* file) const
{
    return writeBytes(file, m_data.data(), SModem::size);
}
