// Log-only machine actions: commands are logged and never run, changes of
// the clock are logged and never made, reading the clock still works; only
// the making of the web server's key and certificate runs.
#include <string>
#include <vector>

#include <sys/time.h>
#include <sys/timex.h>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "app/LogOnlyActions.h"
#include "system/SysCall.h"

namespace {

using namespace Gateway::App;

TEST(LogOnly, CommandsAreLoggedAndNotRun)
{
    kavex::test::TempDir tmp;
    kavex::test::LogCapture log("Gateway.SysCall");
    const Gateway::System::CommandRunner previous = Gateway::System::SetCommandRunner(LogOnlyCommand);
    const std::string witness = tmp / "ran";
    EXPECT_EQ(libcpp::SysCall("touch " + witness), 0);
    EXPECT_EQ(libcpp::SysCall("reboot"), 0);
    Gateway::System::SetCommandRunner(previous);

    EXPECT_FALSE(kavex::test::TempDir::Exists(witness));
    EXPECT_TRUE(log.Contains("Not run (log only): touch " + witness));
    EXPECT_TRUE(log.Contains("Not run (log only): reboot"));
}

// A granted reboot or power-off in log-only mode is only logged, after the
// file systems are flushed as for the real one.
TEST(LogOnly, RebootAndPowerOffAreLoggedAndNotDone)
{
    kavex::test::FakeClock clock;
    kavex::test::LogCapture log("Gateway.SysCall");
    const Gateway::System::PowerRunner previous = Gateway::System::SetPowerRunner(LogOnlyPower);
    EXPECT_EQ(Gateway::System::RunPowerAction(Gateway::System::PowerAction::Reboot), 0);
    EXPECT_EQ(Gateway::System::RunPowerAction(Gateway::System::PowerAction::PowerOff), 0);
    Gateway::System::SetPowerRunner(previous);
    EXPECT_EQ(clock.SyncCalls(), 2);
    EXPECT_TRUE(log.Contains("Not run (log only): reboot"));
    EXPECT_TRUE(log.Contains("Not run (log only): power-off"));
}

// Programs are logged and not run, except openssl making a key or a
// certificate whose every written file lies directly in the configured key or
// certificate folder. The runner underneath records and runs nothing.
TEST(LogOnly, OnlyKeyAndCertificateGenerationRuns)
{
    kavex::test::TempDir tmp;
    kavex::test::SettingsOverride settings;
    const std::string keys = tmp / "ssl/private";
    const std::string certs = tmp / "ssl/certs";
    settings.SetPath("ssl.bin", "/usr/bin/openssl");
    settings.SetPath("ssl.server.keys.path", keys + "/");
    settings.SetPath("ssl.server.cert.path", certs);
    const std::string key = keys + "/443_web_server_key.pem";
    const std::string cert = certs + "/443_web_server_cert.pem";

    std::vector<std::vector<std::string>> ran;
    const Gateway::System::ProgramRunner runner =
        LogOnlyPrograms([&ran](const Gateway::System::ProgramCall& call, std::string* output) {
            ran.push_back(call.argv);
            *output = "made";
            return 3;
        });
    struct Case {
        std::vector<std::string> argv;
        bool runs;
    };
    const std::vector<Case> cases = {
        {{"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key}, true},
        {{"/usr/bin/openssl", "req", "-new", "-x509", "-subj", "/CN=x", "-key", key, "-out", cert}, true},
        {{"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-keyout", key, "--out=" + cert}, true},
        // A file outside the folders, also through "..", a sub-folder or the
        // inline and double-dash forms.
        {{"/usr/bin/openssl", "genpkey", "-out", keys + "/../../elsewhere.pem"}, false},
        {{"/usr/bin/openssl", "genpkey", "-out", keys + "/sub/key.pem"}, false},
        {{"/usr/bin/openssl", "genpkey", "-out", keys}, false},
        {{"/usr/bin/openssl", "req", "-key", key, "-out=" + tmp / "cert.pem"}, false},
        {{"/usr/bin/openssl", "req", "-key", key, "-out", cert, "--keyout", tmp / "key.pem"}, false},
        {{"/usr/bin/openssl", "req", "-key", key, "-out", cert, "-writerand", tmp / "rand"}, false},
        {{"/usr/bin/openssl", "genpkey", "-out"}, false},
        // Another openssl command, another openssl program, other programs.
        {{"/usr/bin/openssl", "enc", "-out", key}, false},
        {{"/usr/bin/openssl"}, false},
        {{"/usr/local/bin/openssl", "genpkey", "-out", key}, false},
        {{"/usr/sbin/iptables", "-t", "filter", "-I", "INPUT", "1", "-s", "10.0.0.1", "-j", "DROP"}, false},
        {{"reboot"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Gateway::System::ProgramText({c.argv}));
        kavex::test::LogCapture log("Gateway.SysCall");
        ran.clear();
        std::string output;
        const int status = runner({c.argv}, &output);
        EXPECT_EQ(status, c.runs ? 3 : 0);
        EXPECT_EQ(output, c.runs ? "made" : "");
        EXPECT_EQ(ran.size(), c.runs ? 1u : 0u);
        EXPECT_EQ(log.Contains("Not run (log only): " + Gateway::System::ProgramText({c.argv})), !c.runs);
    }
    // In the background even key generation is only logged.
    Gateway::System::ProgramCall background{{"/usr/bin/openssl", "genpkey", "-out", key}, true};
    ran.clear();
    EXPECT_EQ(runner(background, nullptr), 0);
    EXPECT_TRUE(ran.empty());
}

// Over the real program runner openssl makes the key and the certificate in
// the configured folders (the web server's own calls); a program that would
// also only write a file there is still just logged.
TEST(LogOnly, KeyAndCertificateAreMadeForReal)
{
    kavex::test::TempDir tmp;
    kavex::test::SettingsOverride settings;
    tmp.Write("ssl/private/.keep", "");
    tmp.Write("ssl/certs/.keep", "");
    settings.SetPath("ssl.bin", "/usr/bin/openssl");
    settings.SetPath("ssl.server.keys.path", tmp / "ssl/private");
    settings.SetPath("ssl.server.cert.path", tmp / "ssl/certs");
    const std::string key = tmp / "ssl/private/443_web_server_key.pem";
    const std::string cert = tmp / "ssl/certs/443_web_server_cert.pem";
    const std::string other = tmp / "ssl/certs/touched";
    // An empty runner puts the real one in place; it is taken back out at once.
    const Gateway::System::ProgramRunner refusing = Gateway::System::SetProgramRunner({});
    const Gateway::System::ProgramRunner runner = LogOnlyPrograms(Gateway::System::SetProgramRunner(refusing));

    EXPECT_EQ(runner({{"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                       "-out", key}},
                     nullptr),
              0);
    EXPECT_EQ(runner({{"/usr/bin/openssl", "req", "-new", "-x509", "-days", "365", "-subj", "/CN=Kavex-QVM",
                       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-key", key, "-out", cert}},
                     nullptr),
              0);
    EXPECT_NE(kavex::test::TempDir::Read(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(kavex::test::TempDir::Read(cert).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(runner({{"/usr/bin/touch", other}}, nullptr), 0);
    EXPECT_FALSE(kavex::test::TempDir::Exists(other));
}

TEST(LogOnly, ClockChangesAreLoggedAndNotMade)
{
    kavex::test::LogCapture log("Gateway.Clock");
    LogOnlyClock clock;
    const timeval before = clock.Now();
    // The request is for the current time, so even a wrong implementation
    // would not disturb the machine; an hour is added to see that it is not
    // taken.
    timeval later = before;
    later.tv_sec += 3600;
    EXPECT_EQ(clock.SetTime(later), 0);
    const timeval after = clock.Now();
    EXPECT_LT(after.tv_sec - before.tv_sec, 60);
    EXPECT_TRUE(log.ContainsFragment("Clock not set (log only): " + std::to_string(later.tv_sec) + "."));

    timeval delta{0, 500000};
    timeval outstanding{1, 1};
    EXPECT_EQ(clock.AdjTime(&delta, &outstanding), 0);
    EXPECT_EQ(outstanding.tv_sec, 0);
    EXPECT_EQ(outstanding.tv_usec, 0);
    EXPECT_TRUE(log.Contains("Clock not adjusted (log only): 0.500000 s"));

    struct timex tx {};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = 1 << 16;
    EXPECT_GE(clock.AdjTimex(&tx), 0);  // answered by a read of the state
    EXPECT_TRUE(log.ContainsFragment("Clock discipline not changed (log only)"));
}

} // namespace
