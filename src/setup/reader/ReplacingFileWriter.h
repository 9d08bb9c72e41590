#pragma once
// Writes a file under a temporary name beside its target and renames it into
// place only when every write, the flush to disk and the close succeeded, so
// a failed or interrupted write never leaves a half-written file at the
// target: readers see the old file or the whole new one.
//
// A target that is a symbolic link is resolved first, so the file it points
// to is replaced and the link stays. A replaced file keeps its permission
// bits (and, where allowed, its owner); a new file gets the permissions that
// creating it with fopen would give.
//
// A target that exists and is not a regular file (a device such as
// /dev/null or /dev/stdout, a pipe) is written into directly: renaming a
// file onto it would put an ordinary file in the device's place.
#include <cstdio>
#include <string>

class ReplacingFileWriter {
public:
    // Creates the temporary file; file() is null when that failed.
    explicit ReplacingFileWriter(const std::string& targetPath);
    // Removes the temporary file unless commit succeeded.
    ~ReplacingFileWriter();
    ReplacingFileWriter(const ReplacingFileWriter&) = delete;
    ReplacingFileWriter& operator=(const ReplacingFileWriter&) = delete;

    // The stream to write; null when the temporary file could not be made.
    FILE* file() const { return m_file; }
    // Flushes, syncs and closes the temporary file and renames it onto the
    // target. False, leaving the target untouched, when any write before or
    // any of these steps failed.
    bool commit();

private:
    void discard();

    std::string m_target;
    std::string m_tempPath;
    FILE* m_file = nullptr;
    // Writing into the target itself, which is not a regular file.
    bool m_direct = false;
};
