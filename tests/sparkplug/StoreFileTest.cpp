// The store-and-forward file: bounded, oldest dropped and counted, kept
// across a restart, started anew for another model or a damaged header.
#include <fstream>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "sparkplug/StoreFile.h"

namespace kavex::test::StoreFileTest {
namespace {

using Gateway::Sparkplug::StoreFile;
using Gateway::Sparkplug::FileChange;

FileChange Change(uint64_t n)
{
    FileChange c;
    c.metric = 1;
    c.bits = n;
    c.timestamp = 1000 + n;
    return c;
}

std::vector<uint64_t> Unsent(StoreFile& store)
{
    std::vector<FileChange> taken;
    store.TakeUnsent(1000, taken);
    std::vector<uint64_t> out;
    for (const FileChange& c : taken)
        out.push_back(c.bits);
    return out;
}

TEST(StoreFileTest, FullRingDropsOldestAndCounts)
{
    TempDir tmp;
    StoreFile store(tmp / "s", 4, 7);
    for (uint64_t i = 0; i < 6; ++i)
        store.Append(Change(i));
    store.Sync();
    EXPECT_EQ(store.Dropped(), 2u);
    EXPECT_EQ(Unsent(store), (std::vector<uint64_t>{2, 3, 4, 5}));
    // Published, one confirmed, the connection gone: the rest again.
    store.Confirm(1);
    store.Rewind();
    EXPECT_EQ(Unsent(store), (std::vector<uint64_t>{3, 4, 5}));
}

TEST(StoreFileTest, KeptAcrossRestartWrappedAround)
{
    TempDir tmp;
    {
        StoreFile store(tmp / "s", 4, 7);
        for (uint64_t i = 0; i < 3; ++i)
            store.Append(Change(i));
        store.Sync();
        std::vector<FileChange> taken;
        store.TakeUnsent(2, taken);
        store.Confirm(2);
        for (uint64_t i = 3; i < 6; ++i)  // runs over the ring's end
            store.Append(Change(i));
    }
    StoreFile again(tmp / "s", 4, 7);
    EXPECT_EQ(again.HowOpened(), StoreFile::Opened::Kept);
    EXPECT_EQ(Unsent(again), (std::vector<uint64_t>{2, 3, 4, 5}));
}

TEST(StoreFileTest, StartsAnewForAnotherModelOrDamagedHeader)
{
    TempDir tmp;
    {
        StoreFile store(tmp / "s", 4, 7);
        store.Append(Change(1));
    }
    struct Case {
        const char* what;
        uint64_t capacity, fingerprint;
        bool damage;
    } cases[] = {{"other model", 4, 8, false}, {"other size", 5, 7, false}, {"damaged header", 4, 7, true}};
    for (const Case& c : cases) {
        {
            StoreFile store(tmp / "s", 4, 7);
            store.Append(Change(1));
        }
        if (c.damage) {
            std::fstream f(tmp / "s", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(24);
            f.put('\x55');
        }
        StoreFile store(tmp / "s", c.capacity, c.fingerprint);
        EXPECT_EQ(store.HowOpened(), StoreFile::Opened::Discarded) << c.what;
        EXPECT_EQ(store.Size(), 0u) << c.what;
        std::remove((tmp / "s").c_str());
    }
}

} // namespace
} // namespace kavex::test::StoreFileTest
