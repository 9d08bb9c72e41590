/*
 * Compares addresses, not values, so two equal but separate settings objects would fail.
 */
#include <gtest/gtest.h>

#include "object/settings/Settings.h"

TEST(Settings, InstanceIsSingle)
{
    EXPECT_EQ(&Gateway::System::Settings::Instance(), &Gateway::System::Settings::Instance());
}
