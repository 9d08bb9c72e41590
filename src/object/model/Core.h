#pragma once
// The composite of the object model: a BaseObject that is also Streamable and
// Logging, holds its setup element, owns its children and passes events down
// to them. Base of protocols, ports and the interrogation classes.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "object/model/BaseObject.h"
#include "object/model/Logging.h"
#include "object/model/Streamable.h"
#include "object/setup/SetupNode.h"

namespace Gateway::Object {

// Sent by Core::SetSetup to every child: the owner's setup element changed.
constexpr int32_t SetupLoadedEvent = 67555;

class Core : public BaseObject, public Streamable, public Logging {
public:
    // A Core without owner, with an empty setup node, no children and no id.
    Core();
    // The same, made a child of owner.
    explicit Core(Core* owner);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // Deletes the children in the order they were added.
    ~Core() override;

    // Passes the event to every child, in the order they were added.
    void HandleEvent(const int32_t& event) override;
    // The stored setup node (the empty node until SetSetup).
    virtual const SetupNode& GetSetup() const;
    // The owner's logger. Classes whose objects have no owner and log through
    // GetLogger keep their own and override both; an ownerless Core that does
    // not logs to "Gateway.Object".
    log4cxx::LoggerPtr& GetLogger() override;
    const log4cxx::LoggerPtr& GetLogger() const override;

    // Takes ownership of child (appended at the end); a null child throws
    // boost::bad_pointer and nothing is added.
    void AddChild(BaseObject* child);
    // Stores node (sharing its element), keeps its attribute "id" as this
    // object's id when it has one, then sends SetupLoadedEvent to every child
    // while still holding this object's lock.
    void SetSetup(const SetupNode& node);

    // The id text of the last setup element given that had an "id"; null
    // until then.
    const char* GetId() const;
    std::size_t GetChildCount() const;

private:
    SetupNode m_setup;
    std::deque<std::unique_ptr<BaseObject>> m_children;
    // A copy of the id text: the element it came from may be released when a
    // later setup element without "id" replaces it.
    std::optional<std::string> m_id;
};

} // namespace Gateway::Object
