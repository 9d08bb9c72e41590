#pragma once
// Base of the IEC 60870-5 application layers (101/104 and 103). An
// application layer object is the stack instance: the stack interface hands
// it out as the handle and reaches the instance's parts through it. It owns
// none of them (iec_destroy deletes them). It also forwards setup and
// maintenance messages to the core's translator.
#include <cstdint>
#include <memory>

#include "iec/InterrogationWatch.h"

class CConfigurationEngine;
class CEventQueue;
class CIecLinkLayer;
class CProtocol;

namespace Retranslation2 {
class Data;
}

class CIecDataLayer {
public:
    CIecDataLayer(CIecLinkLayer* linkLayer, CEventQueue* coreToProtocol, CEventQueue* protocolToCore,
                  CConfigurationEngine* master, CConfigurationEngine* slave, CProtocol* protocol);
    CIecDataLayer(const CIecDataLayer&) = delete;
    CIecDataLayer& operator=(const CIecDataLayer&) = delete;
    virtual ~CIecDataLayer();

    CIecLinkLayer* GetLinkLayer() const { return m_linkLayer; }
    CEventQueue* GetCoreToProtocolQueue() const { return m_coreToProtocolQueue; }
    CEventQueue* GetProtocolToCoreQueue() const { return m_protocolToCoreQueue; }
    CConfigurationEngine* GetMasterConfiguration() const { return m_masterConfiguration; }
    CConfigurationEngine* GetSlaveConfiguration() const { return m_slaveConfiguration; }
    CProtocol* GetProtocol() const { return m_protocol; }

    // One application-layer step: below 0 a failed exchange, 0 nothing
    // completed, above 0 an exchange completed.
    virtual int32_t main() { return 0; }
    virtual bool IsAsduQueueEmpty() { return true; }
    // How long until the layer's step must tell a burst of refused
    // commands, in milliseconds (-1: no burst open).
    virtual int64_t CommandRefusalsDueInMs() { return -1; }

    // The link layers' questions.
    void RequestData(uint32_t dataClass) { RequestDataImpl(dataClass); }
    bool IsData(uint32_t dataClass) { return IsDataImpl(dataClass); }
    uint32_t GetQueuedAsduCount(uint32_t address) { return GetQueuedAsduCountImpl(address); }
    // An answer owed to the centre waits to go out: a confirmation, a
    // termination or a mirror of a request already taken.
    virtual bool IsAnswerWaiting() { return false; }
    // The ASDU this layer offers its link now is such an answer.
    virtual bool IsAnswerOffered() { return false; }
    // Commands taken whose device has not answered yet are answered
    // negatively now (their answers join those waiting to go out).
    virtual void GiveUpOwedAnswers() {}
    // A controlling station whose device is out of polling, or whose side
    // of a pair may no longer act: the commands it holds and has not
    // written to its device are refused now, never written later.
    virtual void RefuseHeldCommands() {}

    // Where retranslated messages go (the core at first).
    void TranslationTarget(void* target);
    void* GetTranslationTarget() const { return m_translationTarget; }
    // Hands a setup or maintenance message, from this protocol, to the
    // current target through the core's translator.
    void Retranslate(std::unique_ptr<Retranslation2::Data> message);

protected:
    // The time a clock synchronisation frame of `characters` characters
    // takes on the protocol's serial line (start bit, data bits, parity and
    // stop bits per character, at the port's baud rate), plus the channel's
    // own correction; 0 without a serial port. Logs the outcome as both
    // application layers do at construction.
    static int32_t SerialTimeSyncCorrectionMs(CProtocol* protocol, uint32_t characters);
    // The host of a controlling station's interrogation watch: the bound
    // from the protocol's setup, the mark through its input store, the end
    // told to it, its logger. A null protocol gives a host of no functions.
    static InterrogationWatch::Host WatchHost(CProtocol* protocol);

    virtual void RequestDataImpl(uint32_t) {}
    virtual bool IsDataImpl(uint32_t) { return false; }
    virtual uint32_t GetQueuedAsduCountImpl(uint32_t) { return 0; }

    CIecLinkLayer* m_linkLayer;
    CEventQueue* m_coreToProtocolQueue;
    CEventQueue* m_protocolToCoreQueue;
    CConfigurationEngine* m_masterConfiguration;
    CConfigurationEngine* m_slaveConfiguration;
    CProtocol* m_protocol;
    void* m_translationTarget;
};
