// examples/104-redundant-centre: a substation (lib60870-C's 104 server) read
// by the gateway's 104 master, and a control centre with a main and a
// standby front-end (two lib60870-C clients) on the gateway's 104 slave port,
// one redundancy group of two connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ExamplePlant.h"
#include "IecPeers.h"
#include "PlantChecks.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::redundant_centre_test {

namespace {

// A client that connects and waits for the gateway to close the connection.
bool ConnectionIsRefused(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool closed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        closed = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    }
    ::close(fd);
    return closed;
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(ExamplePlant, MainAndStandbyFrontEndsShareTheSlavePort)
{
    const uint16_t substationPort = ListenPort();
    const uint16_t scada = ListenPort();
    Substation104 substation(substationPort, {{1001, M_SP_NA_1, 1}, {2001, M_ME_NC_1, 40.5}}, 7);
    ASSERT_TRUE(WaitUntil([&] { return substation.Running(); }));
    Build("104-redundant-centre", {{"substation", substationPort}, {"scada", scada}});
    Start({scada});

    // Both front-ends confirm every frame at once: the switchover does not
    // wait for the stopped one's confirmation (t2), and once a front-end
    // has confirmed, it sends nothing until its idle test (t3, 20 s).
    Centre104 main(scada, 1);
    ASSERT_TRUE(main.Connect()) << gateway->Out();
    Centre104 standby(scada, 1);
    ASSERT_TRUE(standby.Open()) << gateway->Out();
    EXPECT_EQ(InterrogateUntil(main, {{101, {M_SP_NA_1, 0}}, {102, {M_SP_NA_1, 1}}, {201, {M_ME_NC_1, 40.5}}}), "") << gateway->Out();

    // A third client while both stand: refused, one warning for the burst.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ConnectionIsRefused(scada)) << i;
    const std::string refusal =
        "Incoming connection from 127.0.0.1 rejected, all 2 connections of the redundancy group active.";
    EXPECT_TRUE(WaitUntil([&] { return gateway->Out().find(refusal) != std::string::npos; }, 5000)) << gateway->Out();
    // Once in the console and once in the log file.
    EXPECT_EQ(Occurrences(gateway->Console(), refusal), 1u) << gateway->Out();

    // Data goes to the started front-end only.
    substation.Change(2001, 10);
    EXPECT_TRUE(ArrivesSpontaneously(main.image, 201, 10)) << gateway->Out();
    EXPECT_TRUE(standby.image.With([&] { return standby.image.last.empty(); }));

    // The centre switches to the standby: the next change goes there, and
    // not to the front-end it stopped.
    standby.StartDataTransfer();
    EXPECT_EQ(InterrogateUntil(standby, {{101, {M_SP_NA_1, 0}}, {102, {M_SP_NA_1, 1}}, {201, {M_ME_NC_1, 10}}}), "") << gateway->Out();
    substation.Change(2001, 20);
    EXPECT_TRUE(ArrivesSpontaneously(standby.image, 201, 20)) << gateway->Out();
    EXPECT_TRUE(main.image.With([&] {
        for (const auto& p : main.image.spontaneous[201])
            if (p.value == 20)
                return false;
        return true;
    }));

    // The stopped front-end goes away: the started one is served on at
    // once, though its own connection is silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    main.Close();
    ASSERT_TRUE(WaitUntil([&] { return gateway->Out().find("port - Close connection") != std::string::npos; }, 5000))
        << gateway->Out();
    substation.Change(2001, 30);
    EXPECT_TRUE(ArrivesSpontaneously(standby.image, 201, 30, 3000)) << gateway->Out();
    // The third client, refused on purpose.
    Stop({"rejected, all 2 connections of the redundancy group active"});
}

// The centre's front-ends as they come (lib60870-C's default w = 8): the
// main one holds changes it has not confirmed when the centre starts the
// standby (it confirms every eighth frame, or after its t2 of 10 s). The
// standby gets at once, without waiting for the main one's t2, the changes
// from the first one left unconfirmed, then those that follow: each once
// and in order, none lost between the two front-ends.
TEST_F(ExamplePlant, TakeoverFromAFrontEndHoldingUnconfirmedChanges)
{
    const uint16_t substationPort = ListenPort();
    const uint16_t scada = ListenPort();
    Substation104 substation(substationPort, {{1001, M_SP_NA_1, 1}, {2001, M_ME_NC_1, 0}}, 7);
    ASSERT_TRUE(WaitUntil([&] { return substation.Running(); }));
    Build("104-redundant-centre", {{"substation", substationPort}, {"scada", scada}});
    Start({scada});
    Centre104 main(scada);
    ASSERT_TRUE(main.Connect()) << gateway->Out();
    Centre104 standby(scada);
    ASSERT_TRUE(standby.Open()) << gateway->Out();
    EXPECT_EQ(InterrogateUntil(main, {{101, {M_SP_NA_1, 0}}, {102, {M_SP_NA_1, 1}}, {201, {M_ME_NC_1, 0}}}), "")
        << gateway->Out();
    auto changes = [](Image& image) {
        std::vector<int> out;
        image.With([&] {
            for (const auto& p : image.spontaneous[201])
                out.push_back(static_cast<int>(p.value));
            return true;
        });
        return out;
    };
    // The newest change the main front-end got in a frame that was more
    // than k = 12 frames behind its last one: the gateway cannot still hold
    // that frame unconfirmed (0: none so far behind).
    auto confirmedForSure = [](Image& image) {
        return image.With([&] {
            int value = 0;
            for (const auto& p : image.spontaneous[201])
                if (p.frame <= image.frames - 12)
                    value = static_cast<int>(p.value);
            return value;
        });
    };

    // The gateway interrogates the substation when its link comes up and
    // again for each interrogation of the centre it confirms. The changes
    // begin once the last of those has been answered: an answer taken after
    // the first changes would carry a newer value than the changes still
    // queued behind it (the substation sends interrogation answers first),
    // and the gateway would pass that value on first.
    const int confirmed = main.image.With([&] {
        int n = 0;
        for (const Confirmation& c : main.image.answers)
            n += c.type == C_IC_NA_1 && c.cot == CS101_COT_ACTIVATION_CON && !c.negative;
        return n;
    });
    ASSERT_TRUE(WaitUntil([&] { return substation.table.interrogations >= 1 + confirmed; }, 10000))
        << substation.table.interrogations << " interrogations of the substation, " << confirmed
        << " of the centre confirmed\n"
        << gateway->Out();

    // 13 changes (the main front-end confirms every eighth frame, whatever
    // it holds), then the switch, with more changes coming.
    for (int v = 1; v <= 13; ++v) {
        substation.Change(2001, v);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ArrivesSpontaneously(main.image, 201, 13, 5000)) << gateway->Out();
    const auto switchedAt = std::chrono::steady_clock::now();
    standby.StartDataTransfer();
    for (int v = 14; v <= 30; ++v) {
        substation.Change(2001, v);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ArrivesSpontaneously(standby.image, 201, 30, 5000)) << gateway->Out();
    EXPECT_LT(std::chrono::steady_clock::now() - switchedAt, std::chrono::seconds(8))
        << "the standby waited for the main front-end's acknowledgement";

    const std::vector<int> before = changes(main.image);
    const std::vector<int> after = changes(standby.image);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(before[i], static_cast<int>(i + 1)) << "main front-end, at " << i;
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i], after.front() + static_cast<int>(i)) << "standby front-end, at " << i;
    EXPECT_EQ(after.back(), 30);
    // Nothing lost between the two, and only what the gateway had not seen
    // confirmed comes again: fewer than the main front-end's w = 8 frames
    // when its last acknowledgement arrived before the standby's STARTDT,
    // more when that acknowledgement was still on its way, but never what
    // lay beyond the gateway's k = 12 frames it sends unconfirmed. Counted
    // in frames, not changes: changes that reach the gateway together go
    // out in one frame, and then all 13 may be unconfirmed.
    EXPECT_LE(after.front(), before.back() + 1);
    EXPECT_GT(after.front(), confirmedForSure(main.image));
    Stop();
}

} // namespace kavex::test::examples::redundant_centre_test
