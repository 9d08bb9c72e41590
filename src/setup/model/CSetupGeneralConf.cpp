/*
 * Copies the addressing and timing parameters into the block, which has no setters, so they stay
 * as constructed. The arguments mix integers and bools, which convert to each other silently, so a
 * call with two of them swapped still compiles.
 */
#include "setup/model/CSetupGeneralConf.h"

CSetupGeneralConf::CSetupGeneralConf(uint32_t linkAddress, uint32_t asduAddressLength, uint32_t asduAddress,
                                     uint32_t objectAddressLength, bool timeSyncEnabled, bool linkOption,
                                     uint32_t communicationDelay, bool timeSyncReceivingDisabled,
                                     uint32_t pollingTimeout)
    : m_linkAddress(linkAddress),
      m_asduAddressLength(asduAddressLength),
      m_asduAddress(asduAddress),
      m_objectAddressLength(objectAddressLength),
      m_timeSyncEnabled(timeSyncEnabled),
      m_linkOption(linkOption),
      m_communicationDelay(communicationDelay),
      m_timeSyncReceivingDisabled(timeSyncReceivingDisabled),
      m_pollingTimeout(pollingTimeout)
{
}
