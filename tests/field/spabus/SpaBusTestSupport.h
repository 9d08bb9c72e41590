#pragma once
// The SPA-Bus master on a memory line with a fake clock, and the relay's
// side of the frames written here from the protocol's rules (its own
// checksum), independent of the code under test.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "FieldTestSupport.h"
#include "RelaySimulator.h"
#include "field/spabus/SpaBusMasterProtocol.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace kavex::test::spabus {

// The master, its database and line, outside any test fixture, so a table
// of cases builds a fresh one per case.
class MasterBench {
public:
    explicit MasterBench(long long start = 1767262800) : clock(start) {}
    virtual ~MasterBench() = default;

    // A DI at channel/category with the record values A and B, its ON and OFF
    // event codes in code mode (64 and above: none).
    CSetupObjectBase* AddDi(uint32_t channel, char category, uint32_t valueA = 64, uint32_t valueB = 64)
    {
        return Add(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, valueA, valueB), channel,
                   category);
    }
    CSetupObjectBase* AddAi(uint32_t channel, char category)
    {
        return Add(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f), channel,
                   category);
    }
    CSetupObjectBase* AddCn(uint32_t channel, char category)
    {
        return Add(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false), channel, category);
    }
    CSetupObjectBase* AddDo(uint32_t channel, char category)
    {
        return Add(std::make_unique<CSetupObjectDigitalOutput>(false), channel, category);
    }
    CSetupObjectBase* Add(std::unique_ptr<CSetupObjectBase> object, uint32_t channel, char category)
    {
        CSetupObjectBase* raw = object.get();
        raw->setObjectAddress(channel);
        raw->setSubType(category);
        core.objects.addObject(std::move(object));
        return raw;
    }

    // Builds the master over the links added to `links`; objectsXml: the
    // "Object" elements of the device.
    void Build(const std::string& objectsXml, uint32_t linkAddress = 5, const std::string& typeAttributes = "",
               uint32_t delay = 0, uint32_t timeout = 100)
    {
        core.Build();
        setup.addSetup(std::make_unique<CSetupGeneralConf>(linkAddress, 0, 0, 0, false, false, delay, false, timeout));
        setup.addSetup(std::move(ownedLinks));
        ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
        channel.AddPort(line);
        device = field::Xml("<Device><Protocol><Type isMaster='1' " + typeAttributes + "/></Protocol><Objects>" +
                                objectsXml + "</Objects></Device>",
                            "Device");
        master = std::make_unique<SpaBusMasterProtocol>(&channel, &setup, device);
        core.Register(*master);
        commander = std::make_unique<field::Commander>(&commanderChannel);
        core.Register(*commander);
    }

    // A second relay on the same line, without objects: it reads only its
    // event buffer.
    SpaBusMasterProtocol& AddRelay(uint32_t address, uint32_t delay, uint32_t timeout)
    {
        auto other = std::make_unique<CSetupProtocol>(CSetupProtocol::SPABUS_MASTER, 0, true, 0);
        other->addSetup(std::make_unique<CSetupGeneralConf>(address, 0, 0, 0, false, false, delay, false, timeout));
        other->addSetup(std::make_unique<CSetupMasterObjects>());
        others.push_back(std::make_unique<SpaBusMasterProtocol>(
            &channel, other.get(), field::Xml("<Device><Protocol><Type isMaster='1'/></Protocol><Objects/></Device>",
                                              "Device")));
        otherSetups.push_back(std::move(other));
        core.Register(*others.back());
        return *others.back();
    }

    CProtocol::ProcessReturnValue Step()
    {
        clock.AdvanceMs(1);
        const auto result = master->Process();
        results.push_back(result);
        return result;
    }
    // Steps until the master sends a frame; the frame, or "" after 50 steps.
    std::string NextRequest()
    {
        for (int i = 0; i < 50; ++i) {
            Step();
            const std::string sent = line->Sent();
            if (!sent.empty())
                return sent;
        }
        return "";
    }
    // Steps until the master completes an exchange (1 or -1); 0 after 50.
    int StepToResult()
    {
        for (int i = 0; i < 50; ++i) {
            const int result = Step();
            if (result != 0)
                return result;
        }
        return 0;
    }
    void Answer(const std::string& body) { line->Receive(RelayReply(body)); }
    // From construction through the first (empty) event drain.
    void ThroughFirstDrain()
    {
        ASSERT_EQ(">5R0L:1F\r", NextRequest());
        Answer("<5D::");
        ASSERT_EQ(1, StepToResult());
    }
    // A request and the relay's data answer; the request is returned.
    std::string Exchange(const std::string& answer)
    {
        std::string request = NextRequest();
        Answer(answer);
        return request;
    }

    FakeClock clock;
    field::FieldCore core;
    Channel2 channel{&core, nullptr, SetupNode()};
    Channel2 commanderChannel{&core, nullptr, SetupNode()};
    std::shared_ptr<field::MemoryLine> line = std::make_shared<field::MemoryLine>();
    CSetupProtocol setup{CSetupProtocol::SPABUS_MASTER, 0, true, 0};
    std::unique_ptr<CSetupMasterObjects> ownedLinks = std::make_unique<CSetupMasterObjects>();
    CSetupMasterObjects& links = *ownedLinks;
    SetupNode device;
    std::unique_ptr<SpaBusMasterProtocol> master;
    std::unique_ptr<field::Commander> commander;
    std::vector<int> results;
    std::vector<std::unique_ptr<CSetupProtocol>> otherSetups;
    std::vector<std::unique_ptr<SpaBusMasterProtocol>> others;
};

class MasterFixture : public ::testing::Test, public MasterBench {
protected:
    explicit MasterFixture(long long start = 1767262800) : MasterBench(start) {}
};

// A DI "Object" element with its "Address" attributes.
inline std::string DiXml(const std::string& attributes)
{
    return "<Object Type='DI'><Address " + attributes + "/></Object>";
}
inline std::string CodesXml(const std::string& on = "1", const std::string& off = "2", const std::string& med = "64",
                            const std::string& error = "64", const std::string& more = "")
{
    return DiXml("onEvent='" + on + "' offEvent='" + off + "' medEvent='" + med + "' errorEvent='" + error + "' " +
                 more);
}

} // namespace kavex::test::spabus
