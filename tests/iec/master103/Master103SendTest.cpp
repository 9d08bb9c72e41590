// The 103 master's step and send side on explicit inputs: start-up
// interrogation, clock synchronisation, general commands and their
// responses, the channel kept on the device after a command, core events
// held while an ASDU waits for its confirmation.
#include <cstdio>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Rig103.h"
#include "iec/app/CIec101DataLayer.h"

namespace kavex::test::iec103 {
namespace {

using protToCore::SEventDigitalOutputResponse;

// The time correction: the time-synchronisation frame's characters at the
// line's speed plus the channel's correction; a port without serial
// settings gives 0 and says so.
TEST(Iec103Master, TimeCorrectionFromTheSerialLine)
{
    struct Case {
        bool serial;
        uint32_t baud;
        uint8_t dataBits;
        uint32_t parity;
        uint8_t stopBits;
        int32_t channelMs;
        int32_t expected;
    } cases[] = {
        {false, 0, 0, 0, 0, 5, 0},
        {true, 9600, 8, 0, 1, 5, 26},   // 21 x 10 x 1000 / 9600 = 21
        {true, 1200, 8, 2, 2, 5, 215},  // 21 x 12 x 1000 / 1200 = 210
        {true, 115200, 8, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        LogCapture log("Iec103Test");
        Rig103 rig;
        rig.channelSetup.setTimeSyncCorrectionMs(c.channelMs);
        if (c.serial)
            rig.SerialPort(c.baud, c.dataBits, c.parity, c.stopBits);
        EXPECT_EQ(rig.Layer().GetTimeCorrectionMs(), c.expected) << c.baud;
        EXPECT_EQ(log.Contains("Failed to get serial port settings, using default time correction."), !c.serial);
        EXPECT_TRUE(log.Contains("Timesync correction set to: " + std::to_string(c.expected) + " ms"));
    }
}

// The 101/104 layer reckons its clock command the same way on the same line:
// common address, object address and 18 characters. A port without a baud
// rate counts as no serial line (0, said so), not as one of 1 baud.
TEST(Iec101Layer, TimeCorrectionFromTheSerialLine)
{
    struct Case {
        uint32_t baud;
        uint8_t dataBits;
        uint32_t parity;
        uint8_t stopBits;
        int32_t expected;
    } cases[] = {
        {1200, 7, 0, 2, 180}, // 21 x 10 x 1000 / 1200 = 175, and the channel's 5
        {9600, 8, 2, 1, 29},  // 21 x 11 x 1000 / 9600 = 24
        {0, 8, 0, 1, 0},
    };
    for (const Case& c : cases) {
        LogCapture log("Iec103Test");
        Rig103 rig;
        rig.channelSetup.setTimeSyncCorrectionMs(5);
        rig.SerialPort(c.baud, c.dataBits, c.parity, c.stopBits);
        CIec101DataLayer layer(rig.protocol.get(), &rig.link, &rig.toProtocol, &rig.toCore, &rig.master, &rig.slave,
                               false, 1, 2, 1, false, false);
        EXPECT_EQ(log.Contains("Failed to get serial port settings, using default time correction."), c.baud == 0);
        EXPECT_TRUE(log.Contains("Timesync correction set to: " + std::to_string(c.expected) + " ms")) << c.baud;
    }
}

// Start-up with configured objects and a connected device: the first step
// requests the interrogation, the second sends it; the device's termination
// reports the protocol initialised once in the layer's life.
TEST(Iec103Master, StartUpInterrogationAndProtocolInitialisedOnce)
{
    LogCapture log("Iec103Test");
    Rig103 rig;
    rig.MasterDi(10, 0x1BA0);
    EXPECT_EQ(rig.Step(), 1);
    EXPECT_TRUE(log.Contains("Request GI"));
    EXPECT_FALSE(log.Contains("Send GI"));
    EXPECT_TRUE(rig.Offered().empty());
    rig.Step();
    EXPECT_TRUE(log.Contains("Send GI"));
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"07 81 09 05 FF 00 00"});
    // A refresh while the interrogation waits for the device's answer (the
    // channel's when the device connected) is the same interrogation.
    rig.Put(coreToProt::SEventRefreshAllValues(), coreToProt::REFRESH_ALL_VALUES);
    rig.Steps(3);
    EXPECT_TRUE(rig.Offered().empty());
    EXPECT_FALSE(rig.Layer().IsGiRequested());
    EXPECT_TRUE(log.Contains("GI already in progress"));

    rig.Receive("08 81 0A 05 FF 00 00");
    rig.Receive("08 81 0A 05 FF 00 00");
    EXPECT_EQ(Rig103::Codes(rig.ToCore()), std::vector<uint32_t>{protToCore::PROTOCOL_INITIALIZED});
    EXPECT_TRUE(log.Contains("GI termination"));

    // A later refresh interrogates again.
    rig.Put(coreToProt::SEventRefreshAllValues(), coreToProt::REFRESH_ALL_VALUES);
    rig.Steps(2);
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"07 81 09 05 FF 00 00"});
}

TEST(Iec103Master, WithoutObjectsProtocolInitialisedAtOnceAndNoInterrogation)
{
    Rig103 rig;
    rig.Step();
    EXPECT_EQ(Rig103::Codes(rig.ToCore()), std::vector<uint32_t>{protToCore::PROTOCOL_INITIALIZED});
    rig.Steps(3);
    EXPECT_TRUE(rig.Offered().empty());
    EXPECT_FALSE(rig.Layer().IsGiRequested());
}

// The interrogation waits for the status DI to show the device connected;
// meanwhile the core is asked for events every step.
TEST(Iec103Master, InterrogationWaitsForTheConnectedDevice)
{
    Rig103 rig;
    rig.MasterDi(10, 0x1BA0);
    rig.SetConnected(false);
    rig.Steps(3);
    EXPECT_TRUE(rig.Offered().empty());
    EXPECT_TRUE(rig.Layer().IsGiRequested());
    const auto polls = rig.ToCore(true);
    ASSERT_FALSE(polls.empty());
    const auto poll = polls.back().As<protToCore::SEventPollEvents>();
    EXPECT_EQ(poll.getObjectType(), 3u);
    EXPECT_EQ(poll.getMaxCount(), 1u);
    rig.SetConnected(true);
    rig.Step();
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"07 81 09 05 FF 00 00"});
}

// Without a status DI the link's own state tells whether the device is
// connected: the interrogation waits for a working link and then goes out,
// and core events keep flowing meanwhile.
TEST(Iec103Master, WithoutStatusDiTheLinkStateCounts)
{
    Rig103 rig(false);
    rig.MasterDi(10, 0x1BA0);
    rig.MasterDo(3, 0x1180);
    rig.link.CommunicationBad();
    rig.Steps(2);
    EXPECT_TRUE(rig.Offered().empty());
    rig.Command(3, 2, true);
    rig.Step();
    EXPECT_EQ(Rig103::Codes(rig.ToCore()), (std::vector<uint32_t>{50, 501}));
    rig.link.CommunicationOk();
    rig.Step();
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"07 81 09 05 FF 00 00"});
}

// ASDU address 255: never an interrogation, and every common address is
// taken.
TEST(Iec103Master, AsduAddress255AcceptsAnyCommonAddress)
{
    Rig103 rig;
    rig.asduAddress = 255;
    rig.MasterDi(10, 0x1BA0);
    rig.Steps(4);
    EXPECT_TRUE(rig.Offered().empty());
    rig.Receive("01 81 09 2A A0 1B 02 30 75 05 0C 00");
    EXPECT_EQ(Rig103::Codes(rig.ToCore()), std::vector<uint32_t>{protToCore::DIGITAL_INPUT});
    EXPECT_EQ(rig.link.processed, std::vector<bool>{true});
}

// A general interrogation never takes the place of an ASDU that waits for
// its confirmation: requested while the device is not connected, the
// interrogation lets a command go out first; when the device connects while
// the command is unconfirmed, the interrogation waits for the confirmation,
// so both reach the device.
TEST(Iec103Master, InterrogationNeverOverwritesAnUnconfirmedAsdu)
{
    Rig103 rig;
    rig.MasterDi(10, 0x1BA0);
    rig.MasterDo(3, 0x1180);
    rig.SetConnected(false);
    rig.Step();
    ASSERT_TRUE(rig.Layer().IsGiRequested());
    rig.link.holdSent = true;
    rig.Command(3, 2, false);
    rig.Step();
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"14 81 14 05 80 11 02 00"});
    rig.SetConnected(true);
    rig.Steps(3);
    EXPECT_TRUE(rig.Layer().IsGiRequested());
    EXPECT_EQ(Hex(rig.Layer().GetTxData().getData(), rig.Layer().GetTxData().getLength()), "14 81 14 05 80 11 02 00");
    rig.link.Confirm();
    rig.Step();
    EXPECT_EQ(rig.Layer().GetTxData().getLength(), 0u);
    rig.link.holdSent = false;
    rig.Step();
    EXPECT_FALSE(rig.Layer().IsGiRequested());
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"07 81 09 05 FF 00 00"});
}

// Clock synchronisation: the local time of the protocol's zone plus the
// correction, in the seven-octet time; every request from the core leads
// to one.
TEST(Iec103Master, TimeSynchronisationFrame)
{
    LogCapture log("Iec103Test");
    Rig103 rig;
    rig.Layer();
    rig.clock.AdvanceMs(500);  // 2015-03-09 08:07:06.500
    rig.Put(coreToProt::SEventSendTimesync(true), coreToProt::SEND_TIMESYNC);
    rig.Step();
    EXPECT_TRUE(rig.Layer().IsTimeSyncPending());
    rig.Step();
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"06 81 08 05 FF 00 64 19 07 08 09 03 0F"});
    EXPECT_TRUE(log.ContainsFragment("Corrected timesync: 2015-Mar-09 08:07:06.5"));

    // With a serial line the frame carries the time it will arrive at.
    Rig103 serial;
    serial.SerialPort(9600, 8, 0, 1);
    serial.Layer();
    serial.clock.AdvanceMs(500);
    serial.Put(coreToProt::SEventSendTimesync(false), coreToProt::SEND_TIMESYNC);
    serial.Steps(2);
    EXPECT_TRUE(serial.Offered().empty());  // neither the switch nor the flag
    serial.Put(coreToProt::SEventSendTimesync(true), coreToProt::SEND_TIMESYNC);
    serial.Steps(2);
    // 6.500 s + 21 ms = 6521 = 0x1979.
    EXPECT_EQ(serial.Offered(), std::vector<std::string>{"06 81 08 05 FF 00 79 19 07 08 09 03 0F"});
}

// Commands: select is answered at once without the device; execute becomes
// a general command whose acknowledgements become responses.
TEST(Iec103Master, CommandsAndTheirResponses)
{
    Rig103 rig;
    rig.MasterDo(3, 0x1180);
    rig.Settle();

    rig.Command(3, 2, true);
    rig.Step();
    auto messages = rig.ToCore();
    ASSERT_EQ(Rig103::Codes(messages), (std::vector<uint32_t>{50, 501}));
    EXPECT_EQ(messages[0].As<protToCore::SEventAcknowledge>().getIndex(), 3u);
    EXPECT_EQ(messages[0].As<protToCore::SEventAcknowledge>().getObjectType(), 3u);
    auto select = messages[1].As<SEventDigitalOutputResponse>();
    EXPECT_EQ(select.getIndex(), 3u);
    EXPECT_EQ(select.getState(), 2);
    EXPECT_TRUE(select.isSelect());
    EXPECT_FALSE(select.isNegative());
    EXPECT_FALSE(select.isExecutionDone());
    EXPECT_TRUE(rig.Offered().empty());

    rig.Command(3, 2, false);
    rig.Step();
    EXPECT_EQ(Rig103::Codes(rig.ToCore()), std::vector<uint32_t>{50});
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"14 81 14 05 80 11 02 00"});

    // Positive acknowledgement: confirmed, then finished.
    rig.Receive("01 81 14 05 80 11 02 30 75 05 0C 00");
    messages = rig.ToCore();
    ASSERT_EQ(Rig103::Codes(messages), (std::vector<uint32_t>{501, 501}));
    auto first = messages[0].As<SEventDigitalOutputResponse>();
    auto second = messages[1].As<SEventDigitalOutputResponse>();
    EXPECT_EQ(first.getState(), 2);
    EXPECT_FALSE(first.isNegative() || first.isExecutionDone() || first.isSelect());
    EXPECT_TRUE(second.isExecutionDone());
    EXPECT_FALSE(second.isNegative());

    // Negative acknowledgement: one negative response.
    rig.Command(3, 2, false);
    rig.Step();
    rig.ToCore();
    rig.Offered();
    rig.Receive("01 81 15 05 80 11 02 30 75 05 0C 00");
    messages = rig.ToCore();
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{501});
    EXPECT_TRUE(messages[0].As<SEventDigitalOutputResponse>().isNegative());
    EXPECT_FALSE(messages[0].As<SEventDigitalOutputResponse>().isExecutionDone());

    // Remote operation: the responses, then the state as an indication.
    rig.MasterDi(11, 0x1180);
    rig.Command(3, 1, false);
    rig.Step();
    rig.ToCore();
    rig.Offered();
    rig.Receive("01 81 0C 05 80 11 01 30 75 05 0C 00");
    EXPECT_EQ(Rig103::Codes(rig.ToCore()), (std::vector<uint32_t>{501, 501, 1000}));

    // DPI 0 and an unknown address give nothing.
    rig.Receive("01 81 14 05 80 11 00 30 75 05 0C 00");
    rig.Receive("01 81 14 05 80 12 02 30 75 05 0C 00");
    EXPECT_TRUE(rig.ToCore().empty());
}

// However the relay answers a command (its acknowledgement, the new state as
// a remote operation, both, the acknowledgement twice, then a spontaneous
// report), the command gets one answer: one confirmation and one
// termination, or one negative confirmation. What follows the first answer
// is the state alone; an acknowledgement for no command of ours confirms
// nothing.
TEST(Iec103Master, EachCommandGetsOneAnswerWhateverTheRelaySends)
{
    struct Case {
        const char* name;
        std::vector<int> causes;
        std::vector<uint32_t> responses; // 501 each, then the indications (1000)
        bool negative;
    };
    const std::vector<Case> cases{
        {"cause 20 alone", {20}, {501, 501}, false},
        {"cause 12 alone", {12}, {501, 501, 1000}, false},
        {"cause 20, then 12", {20, 12}, {501, 501, 1000}, false},
        {"cause 20, then 1", {20, 1}, {501, 501, 1000}, false},
        {"cause 20 twice, then 12", {20, 20, 12}, {501, 501, 1000}, false},
        {"cause 21, then 12", {21, 12}, {501, 1000}, true},
        {"cause 12, then 20", {12, 20}, {501, 501, 1000}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig103 rig;
        rig.MasterDo(3, 0x1180);
        rig.MasterDi(11, 0x1180);
        rig.Settle();
        rig.Command(3, 2, false);
        rig.Step();
        rig.ToCore();
        rig.Offered();
        for (int cause : c.causes) {
            char asdu[64];
            std::snprintf(asdu, sizeof asdu, "01 81 %02X 05 80 11 02 30 75 05 0C 00", cause);
            rig.Receive(asdu);
        }
        const auto messages = rig.ToCore();
        EXPECT_EQ(Rig103::Codes(messages), c.responses);
        ASSERT_GE(messages.size(), 1u);
        EXPECT_EQ(messages[0].As<SEventDigitalOutputResponse>().isNegative(), c.negative);
        EXPECT_FALSE(messages[0].As<SEventDigitalOutputResponse>().isExecutionDone());
        if (!c.negative) {
            EXPECT_TRUE(messages[1].As<SEventDigitalOutputResponse>().isExecutionDone());
        }
    }
    // An acknowledgement when no command went out: nothing for the core.
    Rig103 rig;
    rig.MasterDo(3, 0x1180);
    rig.Settle();
    rig.Receive("01 81 14 05 80 11 02 30 75 05 0C 00");
    EXPECT_TRUE(rig.ToCore().empty());
}

// A command is taken back and refused when its device is out of polling or
// the side yields only while it has not reached the line: once written, it
// stays for the relay's answer, which is its one confirmation. One still
// waiting in the link is dropped there and refused once; the device never
// gets it.
TEST(Iec103Master, OnlyACommandNotWrittenYetIsRefusedWhenItsDeviceIsGivenUp)
{
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "on the line" : "waiting in the link");
        Rig103 rig;
        rig.MasterDo(3, 0x1180);
        rig.Settle();
        rig.link.holdSent = true;
        rig.link.writeOffered = written;
        rig.Command(3, 2, false);
        rig.Step();
        EXPECT_EQ(Rig103::Codes(rig.ToCore()), std::vector<uint32_t>{50});
        EXPECT_EQ(rig.Offered(), std::vector<std::string>{"14 81 14 05 80 11 02 00"});
        rig.Layer().RefuseHeldCommands();
        auto messages = rig.ToCore();
        if (!written) {
            EXPECT_EQ(rig.link.dropped, 1);
            ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{501});
            EXPECT_TRUE(messages[0].As<SEventDigitalOutputResponse>().isNegative());
            continue;
        }
        EXPECT_EQ(rig.link.dropped, 0);
        EXPECT_TRUE(messages.empty()) << "a command on the line was refused";
        // The link's confirmation, then the relay's answer: one
        // confirmation and one termination, both positive.
        rig.link.Confirm();
        rig.Step();
        rig.Receive("01 81 14 05 80 11 02 30 75 05 0C 00");
        messages = rig.ToCore();
        ASSERT_EQ(Rig103::Codes(messages), (std::vector<uint32_t>{501, 501}));
        EXPECT_FALSE(messages[0].As<SEventDigitalOutputResponse>().isNegative());
        EXPECT_TRUE(messages[1].As<SEventDigitalOutputResponse>().isExecutionDone());
    }
}

TEST(Iec103Master, CommandsThatGoNowhere)
{
    LogCapture errors("NErrorLogger");
    Rig103 rig;
    rig.MasterDo(3, 0x1180);
    rig.Settle();
    // Not a digital output of this protocol: removed, never acknowledged.
    rig.Command(4, 2, false);
    rig.Step();
    EXPECT_EQ(rig.toProtocol.getNumberOfEvents(), 0u);
    EXPECT_TRUE(rig.ToCore().empty());
    EXPECT_TRUE(rig.Offered().empty());
    // A command image of the wrong length.
    const uint8_t shortImage[4] = {};
    rig.toProtocol.insertEvent(CEventQueue::CEvent(500, shortImage, sizeof shortImage));
    rig.Step();
    EXPECT_TRUE(errors.Contains("Warning CIec103DataLayer::procEvent_digitalOutputCommand wrong buffer size"));
    EXPECT_TRUE(rig.ToCore().empty());
    // An unknown code is removed with a warning.
    rig.toProtocol.insertEvent(CEventQueue::CEvent(103, shortImage, sizeof shortImage));
    rig.Step();
    EXPECT_TRUE(errors.Contains("Warning: CIec103DataLayer::procSendData unknown event code 103"));
    EXPECT_EQ(rig.toProtocol.getNumberOfEvents(), 0u);
    // A refresh image of the wrong length.
    const uint8_t longImage[8] = {};
    rig.toProtocol.insertEvent(CEventQueue::CEvent(102, longImage, sizeof longImage));
    rig.Step();
    EXPECT_TRUE(errors.Contains("Warning: CIec103DataLayer::procEvent_refreshValues Wrong buffer size"));
}

// To a broadcast address nobody answers: both responses at once.
TEST(Iec103Master, BroadcastCommandAnsweredAtOnce)
{
    Rig103 rig;
    rig.link.broadcast = true;
    rig.MasterDo(3, 0x1180);
    rig.Settle();
    rig.Command(3, 1, false);
    rig.Step();
    const auto messages = rig.ToCore();
    ASSERT_EQ(Rig103::Codes(messages), (std::vector<uint32_t>{50, 501, 501}));
    EXPECT_FALSE(messages[1].As<SEventDigitalOutputResponse>().isExecutionDone());
    EXPECT_TRUE(messages[2].As<SEventDigitalOutputResponse>().isExecutionDone());
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"14 81 14 05 80 11 01 00"});
}

// After a command the channel stays on the device: the command's step and
// the next eight answer 0, the tenth 1; a second command meanwhile does not
// restart the count, and steps without a link result are not counted.
TEST(Iec103Master, PollsTheSameDeviceForTenStepsAfterACommand)
{
    Rig103 rig;
    rig.MasterDo(3, 0x1180);
    rig.Settle();
    rig.Command(3, 2, false);
    std::vector<int32_t> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(rig.Step());
    rig.link.quietResult = CIecLinkLayer::NoEvent;
    EXPECT_EQ(rig.Step(), 0);  // not counted
    rig.link.quietResult = CIecLinkLayer::Idle;
    rig.Command(3, 1, false);
    for (int i = 0; i < 6; ++i)
        results.push_back(rig.Step());
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(rig.Layer().IsPollingSameDevice());
    EXPECT_EQ(rig.Step(), 1);
    rig.link.quietResult = CIecLinkLayer::LinkFailed;
    EXPECT_EQ(rig.Step(), -1);
}

// A core event waits while the ASDU before it is unconfirmed.
TEST(Iec103Master, CoreEventWaitsForTheConfirmation)
{
    Rig103 rig;
    rig.MasterDo(3, 0x1180);
    rig.Settle();
    rig.link.holdSent = true;
    rig.Command(3, 2, false);
    rig.Step();
    rig.Command(3, 1, false);
    rig.Steps(3);
    EXPECT_EQ(rig.toProtocol.getNumberOfEvents(), 1u);
    EXPECT_EQ(rig.Offered().size(), 1u);
    rig.link.Confirm();
    rig.Step();
    rig.link.holdSent = false;
    rig.Step();
    EXPECT_EQ(rig.toProtocol.getNumberOfEvents(), 0u);
    EXPECT_EQ(rig.Offered(), std::vector<std::string>{"14 81 14 05 80 11 01 00"});
}

} // namespace
} // namespace kavex::test::iec103
