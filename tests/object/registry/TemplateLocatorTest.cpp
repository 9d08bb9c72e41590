/*
 * Pins the lookup rules of a registry that finds objects by a text key. Register takes a bare
 * object pointer, Add an id the caller built; Find answers the id, and Get goes on to the object,
 * provided the requested class fits the registered one. Failed lookups throw exceptions that carry
 * the key.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "object/registry/TemplateLocator.h"

namespace {

using Registry = Gateway::TemplateLocator<Gateway::IdImpl>;

struct Buffer {
    int size = 0;
};
struct Protocol {
    virtual ~Protocol() = default;
    std::string name;
};
struct Other {
    virtual ~Other() = default;
    int padding = 0;
};
// A second base first, so the Protocol part sits at an offset.
struct ModbusProtocol : Other, Protocol {};

TEST(Registry, RegisterThenGetAnswersTheObjectAndTheLaterRegistrationWins)
{
    Registry registry;
    Protocol first, second;
    registry.Register(&first, "dev_1");
    EXPECT_EQ(registry.Get<Protocol>("dev_1"), &first);
    // A key already in use is no error: the second call replaces what Get answers.
    registry.Register(&second, "dev_1");
    EXPECT_EQ(registry.Get<Protocol>("dev_1"), &second);
    EXPECT_STREQ(registry.Find("dev_1")->GetId(), "dev_1");
}

TEST(Registry, FailedLookupsRaiseIdNotFoundWithTheKey)
{
    Registry registry;
    Buffer buffer;
    registry.Register(&buffer, "Buf1");

    // An id added under a key other than its own text is never found.
    Gateway::TemplateId<Buffer> foreign(&buffer, "a");
    registry.Add(&foreign, "b");

    // "a" is the foreign id's own text and "b" the key it was added under, and both miss. "buf1"
    // and "BUF1" show that case counts, since the key is "Buf1".
    for (const char* key : {"", "buf1", "BUF1", "missing", "a", "b"}) {
        SCOPED_TRACE(key);
        try {
            registry.Find(key);
            FAIL() << "found";
        } catch (const Gateway::IdNotFound& e) {
            EXPECT_STREQ(e.what(), "IdNotFound");
            EXPECT_EQ(e.GetKey(), key);
        }
    }
}

TEST(Registry, GetRefusesAnotherClassThanTheOneRegistered)
{
    Registry registry;
    Buffer buffer;
    registry.Register(&buffer, "in");
    try {
        registry.Get<Protocol>("in");
        FAIL() << "answered a Buffer as a Protocol";
    } catch (const Gateway::IdTypeMismatch& e) {
        EXPECT_EQ(e.GetKey(), "in");
        EXPECT_NE(e.GetRegisteredType().find("Buffer"), std::string::npos);
        EXPECT_NE(e.GetRequestedType().find("Protocol"), std::string::npos);
    }
    // Callers that handle a failed lookup as IdNotFound handle the mismatch too.
    EXPECT_THROW(registry.Get<Protocol>("in"), Gateway::IdNotFound);
    // An id that does not know its object's class is refused as well.
    struct Opaque : Gateway::StringId {
        using StringId::StringId;
        void* GetObject() const override { return nullptr; }
    } opaque("x");
    // Key and text agree here, so the lookup itself succeeds and the class check is what throws.
    registry.Add(&opaque, "x");
    EXPECT_THROW(registry.Get<Buffer>("x"), Gateway::IdTypeMismatch);
}

TEST(Registry, GetAnswersAnObjectRegisteredAsADerivedClassThroughItsBase)
{
    Registry registry;
    ModbusProtocol modbus;
    registry.Register(&modbus, "prot_1");
    EXPECT_EQ(registry.Get<ModbusProtocol>("prot_1"), &modbus);
    // Other is the first base, so the Protocol part has another address than modbus itself.
    // Answering the stored address without adjusting it would fail here.
    EXPECT_EQ(registry.Get<Protocol>("prot_1"), static_cast<Protocol*>(&modbus));
    EXPECT_THROW(registry.Get<Buffer>("prot_1"), Gateway::IdTypeMismatch);
}

TEST(Registry, DestroyingTheRegistryLeavesRegisteredObjectsAndGivenIdsAlive)
{
    auto buffer = std::make_shared<Buffer>();
    std::weak_ptr<Buffer> watch = buffer;
    Gateway::TemplateId<Buffer> given(buffer.get(), "given");
    {
        // The registry ends with this inner scope, while the buffer and the given id, declared
        // outside it, can still be inspected.
        Registry registry;
        registry.Register(buffer.get(), "registered");
        registry.Add(&given, "given");
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_STREQ(given.GetId(), "given");
    EXPECT_EQ(given.GetObject(), buffer.get());
}

} // namespace
