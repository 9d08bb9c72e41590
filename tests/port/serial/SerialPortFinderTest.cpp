/*
 * Checks how a serial device path is found, with temporary directories standing in for the
 * system's device listing. The Voipac finder gets a directory, takes the first entry whose name
 * begins with tty and answers /dev/ plus that name below the configured root; without such an
 * entry it throws PortError. The fixed finder hands back the path it was built with.
 */
#include <dirent.h>

#include <string>

#include <gtest/gtest.h>

#include "SettingsOverride.h"
#include "TempDir.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/PortError.h"
#include "port/serial/VoipacSerialPortFinder.h"

using libcpp::Communication::PortError;

namespace {

// The first entry named "tty..." as the directory itself lists it.
std::string FirstTtyListed(const std::string& directory)
{
    std::string found;
    DIR* dir = ::opendir(directory.c_str());
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
        // With start position 0 rfind can match only at the beginning, so this is a prefix test:
        // ttyUSB0 passes, ttx0 does not.
        if (std::string(entry->d_name).rfind("tty", 0) == 0) {
            found = entry->d_name;
            break;
        }
    }
    if (dir)
        ::closedir(dir);
    return found;
}

} // namespace

class VoipacFinder : public kavex::test::TempDirTest {
protected:
    // "/dev/" of the answer resolves below this root, never the real /dev.
    void SetUp() override { m_settings.SetPath("path.root", tmp / "root"); }
    kavex::test::SettingsOverride m_settings;
};

TEST_F(VoipacFinder, AnswersTheFirstTtyTheDirectoryLists)
{
    tmp.Write("usb/ttyUSB1/dev", "");
    tmp.Write("usb/ttyUSB0/dev", "");
    tmp.Write("usb/ttx0", "");
    // readdir promises no sorted order, so either ttyUSB1 or ttyUSB0 may come first; the expected
    // name is taken from the same listing instead of being written down.
    const std::string first = FirstTtyListed(tmp / "usb");
    ASSERT_FALSE(first.empty());
    VoipacSerialPortFinder finder(tmp / "usb");
    EXPECT_EQ(tmp / "root" + "/dev/" + first, finder.Find());
    const VoipacSerialPortFinder& constFinder = finder;
    EXPECT_EQ(finder.Find(), constFinder.Find());
    EXPECT_EQ(tmp / "usb", finder.GetPath());

    // The device re-enumerates under another name: the next Find sees it.
    kavex::test::TempDir moved;
    moved.Write("ttyACM3", "");
    VoipacSerialPortFinder again(moved.Path());
    EXPECT_EQ(tmp / "root" + "/dev/ttyACM3", again.Find());
}

TEST_F(VoipacFinder, NoTtyOrNoDirectoryIsAPortError)
{
    // Near misses of the prefix: a wrong third letter, the wrong case, and a name too short.
    tmp.Write("lookalikes/ttx0", "");
    tmp.Write("lookalikes/TTYUSB0", "");
    tmp.Write("lookalikes/tt", "");
    tmp.Write("empty/.keep", "");
    for (const std::string& directory :
         {tmp / "lookalikes", tmp / "empty", tmp / "missing"}) {
        try {
            VoipacSerialPortFinder(directory).Find();
            FAIL() << directory;
        } catch (const PortError& e) {
            EXPECT_EQ("Failed to find serial port( " + directory
                          + " ), because device doesn't exist.",
                      e.what());
        }
    }
}

TEST(FixedFinder, AnswersItsPathAsGiven)
{
    Gateway::Port::FixedSerialPortFinder finder("/dev/ttyS1");
    EXPECT_EQ("/dev/ttyS1", finder.Find());
    const Gateway::Port::SerialPortFinder& base = finder;
    EXPECT_EQ("/dev/ttyS1", base.Find());
}
