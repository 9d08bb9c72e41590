#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "system/time/ConnectionStatus.h"

using libcpp::ConnectionStatus;

TEST(ConnectionStatus, FactoriesAndPrintedNames)
{
    const struct {
        ConnectionStatus status;
        int value;
        const char* name;
    } cases[] = {
        {ConnectionStatus(0), 0, "illegal status"},
        {ConnectionStatus::Disconnected(), 1, "disconnected"},
        {ConnectionStatus::Disconnecting(), 2, "disconnecting"},
        {ConnectionStatus::WaitingForRetry(), 3, "waiting for retry"},
        {ConnectionStatus::Connecting(), 4, "connecting"},
        {ConnectionStatus::Connected(), 5, "connected"},
        {ConnectionStatus(6), 6, "default status"},
        {ConnectionStatus(-1), -1, "default status"},
        {ConnectionStatus(INT_MIN), INT_MIN, "default status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status.GetValue(), c.value);
        EXPECT_EQ(c.status.ToString(), c.name);
        EXPECT_EQ(c.status, ConnectionStatus(c.value));
    }
    EXPECT_NE(ConnectionStatus::Connected(), ConnectionStatus::Connecting());
}
