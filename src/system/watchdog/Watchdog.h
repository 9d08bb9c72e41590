#pragma once
// A watchdog: its owner kicks it to show that it is alive, and whoever
// supervises asks whether it has been kicked in time.
#include "object/model/Object.h"
#include "object/model/Streamable.h"

namespace Gateway::System {

class Watchdog : public Gateway::Object::Object, public Gateway::Object::Streamable {
public:
    ~Watchdog() override;
    // The owner reports that it is alive.
    virtual void Kick() = 0;
    // Whether the dog has been kicked in time.
    virtual bool IsOk() const = 0;
};

} // namespace Gateway::System
