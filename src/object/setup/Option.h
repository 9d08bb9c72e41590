#pragma once
// Setup options: a named, typed value owned by a Core that loads itself from
// the owner's setup element, once at creation when asked to and again on
// every SetupLoadedEvent (each Core::SetSetup). In the setup an option is a
// child element named like the option whose text is the value, or a "p"
// element with attributes n (the name, compared exactly) and v (the value);
// when neither is there the option keeps its value and logs " (default)".
#include <cstdint>
#include <string>

#include "object/model/BaseObject.h"

namespace Gateway::Object {
class Core;
}

namespace Gateway::Setup {

class Option : public Gateway::Object::BaseObject {
public:
    // owner (not null) takes the option into its children and deletes it.
    explicit Option(Gateway::Object::Core* owner);

    // Loads the value on SetupLoadedEvent; ignores every other code.
    void HandleEvent(const int32_t& event) override;
    // The name of the value type.
    virtual const char* TypeName() const = 0;
    // The option's name: the element name and the "n" value of the setup.
    virtual const std::string& GetName() const = 0;

    // Loads the value from the owner's setup under the option's lock.
    void Load();

protected:
    virtual void DoLoad() = 0;
};

template <class T>
class TOption : public Option {
public:
    // Stores name and default; loads at once when loadNow is set (the owner
    // calls it from its constructor, before other threads can reach it).
    TOption(Gateway::Object::Core* owner, const std::string& name, const T& defaultValue, bool loadNow)
        : Option(owner), m_name(name), m_value(defaultValue)
    {
        if (loadNow)
            Load();
    }

    const std::string& GetName() const override { return m_name; }
    // The current value: the default until a load found one, then the last
    // value found. Takes no lock.
    const T& Get() const { return m_value; }

protected:
    void DoLoad() override;

private:
    std::string m_name;
    T m_value;
};

extern template class TOption<bool>;

// The boolean option: "1" and "true" are true, every other text false.
class Bool : public TOption<bool> {
public:
    Bool(Gateway::Object::Core* owner, const std::string& name, bool defaultValue, bool loadNow);
    const char* TypeName() const override;
};

} // namespace Gateway::Setup
