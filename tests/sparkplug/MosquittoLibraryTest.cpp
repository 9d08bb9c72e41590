// libmosquitto loaded at run time: which shared objects are taken, and what
// a session does when the library cannot be loaded.
#include <stdexcept>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NodeHarness.h"
#include "TempDir.h"
#include "sparkplug/MosquittoLibrary.h"

namespace kavex::test::sparkplug {
namespace {

using ::testing::HasSubstr;

// The message of what the call throws; empty when it throws nothing.
template <typename Call>
std::string Thrown(Call call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

// Puts the file the sessions load back at the end of a test.
struct ScopedMosquittoFile {
    explicit ScopedMosquittoFile(std::string file) : previous(sp::SetMosquittoFile(std::move(file))) {}
    ~ScopedMosquittoFile() { sp::SetMosquittoFile(previous); }
    std::string previous;
};

// Only a library with every function the session calls is taken; what is
// missing is named.
TEST(MosquittoLibraryTest, LoadsOnlyALibraryWithEveryFunction)
{
    const struct {
        std::string file, reason;  // reason: empty when the load works
    } cases[] = {
        {sp::kMosquittoFile, ""},
        {"libkavex-absent.so.1", "libkavex-absent.so.1: cannot open shared object file"},
        {"libc.so.6", "undefined symbol: mosquitto_lib_init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        sp::MosquittoLibrary library;
        const std::string error = Thrown([&] { library = sp::LoadMosquitto(c.file); });
        if (c.reason.empty()) {
            EXPECT_EQ(error, "");
            ASSERT_NE(library.mosquitto_connack_string, nullptr);
            EXPECT_STREQ(library.mosquitto_connack_string(0), "Connection Accepted.");
            EXPECT_STREQ(library.mosquitto_strerror(MOSQ_ERR_NO_CONN), "The client is not currently connected.");
        } else {
            EXPECT_THAT(error, HasSubstr("cannot load the MQTT library " + c.file + " (package libmosquitto1): "));
            EXPECT_THAT(error, HasSubstr(c.reason));
        }
    }
}

// Without the library a session is not made and says why; a failed load is
// not tried again, even once the file has come (the edge node stays down
// rather than retrying), and the real library still serves the next session.
TEST(MosquittoLibraryTest, SessionWithoutTheLibraryIsNotMadeAndTheLoadNotRetried)
{
    TempDir tmp;
    const std::string file = tmp / "libmosquitto-later.so.1";
    std::string error;
    {
        ScopedMosquittoFile missing(file);
        NodeHarness harness(tmp.Path(), {"127.0.0.1:1"});
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            harness.mqtt.reset();
            const std::string thrown = Thrown([&] { harness.Start(); });
            EXPECT_THAT(thrown, HasSubstr("cannot load the MQTT library " + file + " (package libmosquitto1): "));
            EXPECT_EQ(harness.mqtt, nullptr);
            if (attempt == 0)
                error = thrown;
            else
                EXPECT_EQ(thrown, error);
            // The library appears at the missing file's place after the
            // first failure.
            if (attempt == 0) {
                const sp::MosquittoLibrary real = sp::LoadMosquitto(sp::kMosquittoFile);
                Dl_info where{};
                ASSERT_NE(::dladdr(reinterpret_cast<void*>(real.mosquitto_new), &where), 0);
                ASSERT_EQ(::symlink(where.dli_fname, file.c_str()), 0);
                EXPECT_EQ(Thrown([&] { sp::LoadMosquitto(file); }), "") << "the file loads when asked anew";
            }
        }
    }
    NodeHarness harness(tmp.Path(), {"127.0.0.1:1"});
    EXPECT_EQ(Thrown([&] { harness.Start(); }), "");
    EXPECT_NE(harness.mqtt, nullptr);
}

} // namespace
} // namespace kavex::test::sparkplug
