#pragma once
// Stand-in link and application layers for the stack interface and the
// adapter: the link layer echoes what it received into its send ring (one
// port buffer per index when it plays a 104 link), the application layer
// runs one link step per step. Registered for every type by the fixture.
#include <memory>

#include <gtest/gtest.h>

#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/IecStack.h"

namespace kavex::test::iec {

class EchoLink : public CIecLinkLayer {
public:
    EchoLink(const SIecConf& conf, const SIecStackSettings& settings)
        : CIecLinkLayer(conf.pollingTimeout, 0), conf(conf), settings(settings)
    {
    }
    CPortBuffer* GetPortBuffer(uint32_t index) override
    {
        if (conf.type != 20 && conf.type != 21)
            return CIecLinkLayer::GetPortBuffer(index);
        while (GetPortBufferCount() <= index)
            AddPortBuffer(conf.pollingTimeout, 0);
        return m_portBuffers[index].get();
    }
    ELinkLayerMessage main(int32_t, uint8_t*, uint32_t*, uint32_t, uint8_t*, uint32_t, bool) override
    {
        for (auto& b : m_portBuffers)
            while (b->GetReceivedCount()) {
                uint8_t byte = b->PeekReceived(0);
                b->SkipReceived(1);
                b->SendByte(byte);
            }
        return Idle;
    }
    void AsduProcessed(bool) override {}
    bool IsTransmitPending() override { return false; }
    SIecConf conf;
    SIecStackSettings settings;
};

class StepData : public CIecDataLayer {
public:
    StepData(const SIecConf& conf, const SIecStackParts& p)
        : CIecDataLayer(p.linkLayer, p.coreToProtocol, p.protocolToCore, p.master, p.slave, conf.protocol)
    {
    }
    int32_t main() override
    {
        uint32_t length = 0;
        return m_linkLayer->main(0, nullptr, &length, 0, nullptr, 0, true) == CIecLinkLayer::Idle ? 1 : -1;
    }
    uint32_t GetQueuedAsduCountImpl(uint32_t address) override { return address == 7 ? 2 : 0; }
};

// Registers the stand-ins for every link type and both application kinds
// while it lives.
class StandInLayers {
public:
    StandInLayers()
    {
        for (uint32_t type : kTypes)
            RegisterIecLinkLayer(type, [](const SIecConf& c, const SIecStackSettings& s) { return new EchoLink(c, s); });
        for (int32_t kind : {0, 1})
            RegisterIecDataLayer(kind, [](const SIecConf& c, const SIecStackSettings&, const SIecStackParts& p) {
                return new StepData(c, p);
            });
    }
    ~StandInLayers()
    {
        for (uint32_t type : kTypes)
            RegisterIecLinkLayer(type, nullptr);
        for (int32_t kind : {0, 1})
            RegisterIecDataLayer(kind, nullptr);
    }
    StandInLayers(const StandInLayers&) = delete;
    StandInLayers& operator=(const StandInLayers&) = delete;

    static EchoLink& Link(void* handle)
    {
        return static_cast<EchoLink&>(*static_cast<CIecDataLayer*>(handle)->GetLinkLayer());
    }

private:
    static constexpr uint32_t kTypes[] = {0, 1, 10, 20, 21};
};

} // namespace kavex::test::iec
