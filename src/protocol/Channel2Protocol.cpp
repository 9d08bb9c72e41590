#include "protocol/Channel2Protocol.h"

#include "port/Port.h"
#include "protocol/CChannel.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

Channel2Protocol::Channel2Protocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : CProtocol(channel, setup, deviceNode)
{
}

Channel2Protocol::~Channel2Protocol() = default;

int Channel2Protocol::ProcessData(const uint8_t* /*rx*/, uint32_t /*rxLength*/, uint8_t* /*tx*/, uint32_t& txLength,
                                  uint32_t /*txCapacity*/)
{
    txLength = 0;
    return Process();
}

uint32_t Channel2Protocol::GetEvent(uint8_t* /*buffer*/, uint32_t& length, uint32_t /*capacity*/)
{
    length = 0;
    return 0;
}

void Channel2Protocol::PutEvent(uint32_t /*code*/, const void* /*data*/, uint32_t /*length*/) {}

Gateway::Port::IoBuffer* Channel2Protocol::getPortBuffer() { return getChannel()->GetPort()->GetIoBuffer(); }

CSetupMasterObjects* Channel2Protocol::getMasterObjectsConf() const
{
    if (!getSetup())
        return nullptr;
    return static_cast<CSetupMasterObjects*>(getSetup()->getSetupByType(CSetupMasterObjects::kSetupType));
}
