/*
 * Replaces unusable line settings and refuses oversized ASDUs with a warning instead of an
 * exception, so a link with a wrong setting still starts.
 */
#include "iec/ft12/Ft12Link.h"

namespace Iec::Ft12 {

uint32_t CheckAddressLength(uint32_t addressLength, const log4cxx::LoggerPtr& logger)
{
    if (addressLength == 1 || addressLength == 2)
        return addressLength;
    LOG4CXX_WARN(logger, "Link address length " << addressLength << " not supported, using 1");
    return 1;
}

uint32_t CheckTimeout(uint32_t milliseconds, uint32_t fallback, const char* name, const log4cxx::LoggerPtr& logger)
{
    if (milliseconds != 0)
        return milliseconds;
    LOG4CXX_WARN(logger, name << " 0 ms refused, using " << fallback << " ms");
    return fallback;
}

void ReportStaleRequests(const log4cxx::LoggerPtr& logger, uint32_t& burst)
{
    if (burst == 0)
        return;
    LOG4CXX_INFO(logger, "Answering only the newest request: " << burst << " older requests waited on the line unanswered");
    // Cleared through the reference, so the next burst is counted from zero.
    burst = 0;
}

bool RefuseLongAsdu(uint32_t asduLength, uint32_t addressLength, const log4cxx::LoggerPtr& logger)
{
    // Expects a length already passed by CheckAddressLength: with 2, an ASDU of 252 octets passes
    // and 253 is refused.
    if (asduLength <= MaxAsdu(addressLength))
        return false;
    LOG4CXX_WARN(logger, "ASDU of " << asduLength << " octets refused: a frame carries at most "
                                    << MaxAsdu(addressLength));
    return true;
}

} // namespace Iec::Ft12
