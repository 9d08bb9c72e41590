#pragma once
// The single entry point of general interrogation records: keeps the current
// interrogation and starts a new one unless one is in progress.
#include <memory>
#include <mutex>

#include "object/model/Core.h"

namespace Gateway::Interrogation {

class General;

class Controller : public Gateway::Object::Core {
public:
    // Holds a new, Uninitialized General.
    Controller();
    ~Controller() override;

    // The interrogation in progress; when the current one is not in progress,
    // a new one started now replaces it.
    std::shared_ptr<General> Start();
    std::shared_ptr<General> GetCurrent() const;
    // Writes the current General.
    void ToStream(std::ostream& out) const override;

private:
    std::shared_ptr<General> m_current;
    mutable std::recursive_mutex m_mutex;
};

} // namespace Gateway::Interrogation
