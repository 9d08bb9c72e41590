#pragma once
// A journal disk in memory that remembers what reached the medium: every
// file has the bytes written and the bytes synced. PowerCut() keeps only
// what was synced; Tear(n) keeps what was synced and the first n bytes of
// what was not (a block torn in its middle). Full(true) refuses every write
// from then on, as a full disk does (a new file it refused is not made). A
// name in unreadable cannot be read (a refused open, a directory). What is
// set aside goes to aside. A hook runs after every write so a test can take
// the disk as it stands at each write boundary.
//
// The journal syncs without its own lock, so Sync may run beside the other
// calls: every call holds the disk's lock (the hook runs inside it).
//
// Header only: a test executable that links the database library uses it.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "database/journal/JournalDisk.h"

namespace kavex::test {

class MemoryJournalDisk : public Database::Journal::JournalDisk {
public:
    struct File {
        std::string written;
        std::size_t synced = 0;  // the first synced bytes of written reached the medium
        bool nameSynced = false; // the file's name reached the medium (its first sync)
    };

    std::vector<std::string> List() override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        std::vector<std::string> names;
        for (const auto& entry : files)
            names.push_back(entry.first);
        return names;
    }
    bool Append(const std::string& name, const void* data, std::size_t length) override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        if (full)
            return false;
        if (files.count(name) == 0)
            files[name].nameSynced = true;  // a new file's directory is synced before the block counts
        files[name].written.append(static_cast<const char*>(data), length);
        ++appends;
        if (afterWrite)
            afterWrite();
        return true;
    }
    bool Sync(const std::string& name) override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        auto it = files.find(name);
        if (it == files.end())
            return false;
        it->second.synced = it->second.written.size();
        it->second.nameSynced = true;
        ++syncs;
        if (afterWrite)
            afterWrite();
        return true;
    }
    bool Read(const std::string& name, std::string& out) override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        auto it = files.find(name);
        if (it == files.end() || unreadable.count(name) != 0)
            return false;
        out = it->second.written;
        return true;
    }
    bool Truncate(const std::string& name, uint64_t length) override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        auto it = files.find(name);
        if (it == files.end())
            return false;
        it->second.written.resize(std::min<std::size_t>(it->second.written.size(), length));
        it->second.synced = it->second.written.size();
        return true;
    }
    bool Remove(const std::string& name) override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        files.erase(name);
        return true;
    }
    bool Replace(const std::string& name, const void* data, std::size_t length) override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        if (full)
            return false;
        File& file = files[name];
        file.written.assign(static_cast<const char*>(data), length);
        file.synced = length;
        file.nameSynced = true;
        return true;
    }

    bool SetAside(const std::string& name) override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        auto it = files.find(name);
        if (it == files.end())
            return unreadable.erase(name) > 0;
        aside.emplace_back(name, it->second.written);
        files.erase(it);
        unreadable.erase(name);
        return true;
    }
    bool KeepAside(const std::string& name, const void* data, std::size_t length) override
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        if (full)
            return false;
        aside.emplace_back(name, std::string(static_cast<const char*>(data), length));
        return true;
    }

    // The disk as a power cut now would leave it: unsynced bytes lost, and a
    // file never synced lost with its name.
    MemoryJournalDisk PowerCut() const { return Tear(0); }
    // The same, but the first keep bytes of each file's unsynced part stay
    // (a torn block).
    MemoryJournalDisk Tear(std::size_t keep) const
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        MemoryJournalDisk after;
        for (const auto& [name, file] : files) {
            if (!file.nameSynced && keep == 0)
                continue;
            File kept;
            kept.written = file.written.substr(0, std::min(file.written.size(), file.synced + keep));
            kept.synced = kept.written.size();
            kept.nameSynced = true;
            after.files[name] = kept;
        }
        return after;
    }
    // The bytes written but not synced, over all files.
    std::size_t Unsynced() const
    {
        std::lock_guard<std::recursive_mutex> hold(guard.lock);
        std::size_t n = 0;
        for (const auto& entry : files)
            n += entry.second.written.size() - entry.second.synced;
        return n;
    }

    std::map<std::string, File> files;
    std::set<std::string> unreadable;
    std::vector<std::pair<std::string, std::string>> aside;  // name, bytes
    bool full = false;
    std::size_t appends = 0;
    std::size_t syncs = 0;
    std::function<void()> afterWrite;

    // A lock that a copy of the disk does not share (PowerCut copies).
    struct Guard {
        Guard() = default;
        Guard(const Guard&) {}
        Guard& operator=(const Guard&) { return *this; }
        std::recursive_mutex lock;
    };
    mutable Guard guard;
};

} // namespace kavex::test
