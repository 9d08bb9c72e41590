#pragma once
// A gateway core on a temporary tree, a fake clock, a recording command
// runner and an I/O service that the test runs itself (the pool's thread is
// stopped first), with fake protocols registered for a few protocol types
// and a setup object whose channels a test describes.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreFakes.h"
#include "FakeClock.h"
#include "RecordingRunner.h"
#include "TempDir.h"
#include "core/CGateway.h"
#include "system/tasks/IoServiceThreads.h"

namespace kavex::test {

// Types the fake protocols are registered for.
constexpr uint32_t kMasterType = 1;   // byte channel
constexpr uint32_t kSlaveType = 0;    // byte channel
constexpr uint32_t kRtcType = 300;    // the PC board's module channel
constexpr uint32_t kLinkType = 200;   // the co-processor link

class CoreTest : public ::testing::Test {
protected:
    CoreTest();
    ~CoreTest() override;

    // Builds the core over the setup and the XML text (root "Setup").
    void Build(const std::string& xml = "", bool newSetup = false);
    // Runs every handler due at the fake time.
    void Settle();
    // Advances the fake clock and runs what became due, in steps of at most
    // stepMs.
    void Advance(long long ms, long long stepMs = 100);
    std::string Path(const std::string& name) const { return tmp / name; }
    std::string DataPath(const std::string& name) const { return tmp / ("var/" + name); }

    TempDir tmp;
    DefaultSettings settings;
    FakeClock clock;
    RecordingRunner runner;
    Gateway::IoServiceThreads pool;
    FakeSetup* setup;  // owned by the core once built
    std::unique_ptr<FakeSetup> ownedSetup;
    std::unique_ptr<CGateway> core;
};

} // namespace kavex::test
