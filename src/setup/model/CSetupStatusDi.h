#pragma once
// Names the DI that shows a protocol's own communication status (block code 6).
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocolConfBase.h"

class CSetupStatusDi : public CSetupProtocolConfBase {
public:
    static constexpr ESetupType kSetupType = StatusDi;

    // Not owned.
    explicit CSetupStatusDi(CSetupObjectBase* statusObject) : m_statusObject(statusObject) {}

    ESetupType getType() const override { return kSetupType; }
    CSetupObjectBase* getStatusObject() const { return m_statusObject; }

private:
    CSetupObjectBase* m_statusObject;
};
