#pragma once
// An abstract port kind that adds a printed form and two members to the
// base. Nothing in the gateway makes one or derives from it; it is kept so
// its type code stays taken.
#include <memory>

#include "port/Port.h"

namespace Gateway::Port {

class AnyPort : public Port {
public:
    // context: not owned and not read by the class.
    explicit AnyPort(void* context);
    ~AnyPort() override;

    int32_t GetType() const override;
    // "AnyPort " (with the trailing blank)
    void Print(std::ostream& out) const override;

    void* GetContext() const { return m_context; }
    // The owned object; empty after construction.
    ::Gateway::Object::Object* GetOwned() const { return m_owned.get(); }

protected:
    void* m_context;
    std::unique_ptr<::Gateway::Object::Object> m_owned;
};

} // namespace Gateway::Port
