#pragma once
// Every message between protocols and the core, both directions.
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
