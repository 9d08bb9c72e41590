/*
 * Defines the modem section's constructor and destructor, both defaulted, adding no default
 * content here.
 */
#include "setup/binary/CQv3SetupModem.h"

CQv3SetupModem::CQv3SetupModem() = default;
CQv3SetupModem::~CQv3SetupModem() = default;
