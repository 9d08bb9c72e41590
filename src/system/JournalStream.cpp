/*
 * Compares a descriptor's device and inode with the pair in JOURNAL_STREAM, and puts priority
 * marks before text only when both match. An absent or malformed variable or a failing fstat
 * counts as no journal.
 */
#include "system/JournalStream.h"

#include <cstdlib>
#include <cstdio>

#include <sys/stat.h>

namespace libcpp {

bool IsJournalStream(int descriptor)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return false;
    // The variable alone proves nothing: a process inherits it even when its output is redirected
    // to a file.
    return status.st_dev == device && status.st_ino == inode;
}

std::string JournalMark(int descriptor, int priority)
{
    if (!IsJournalStream(descriptor))
        return std::string();
    return "<" + std::to_string(priority) + ">";
}

std::string JournalLines(int descriptor, int priority, const std::string& text)
{
    const std::string mark = JournalMark(descriptor, priority);
    if (mark.empty())
        return text;
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        // Empty lines get no mark: with priority 3, "a", an empty line and "b" become "<3>a", an
        // empty line and "<3>b".
        if (lineStart && c != '\n')
            out += mark;
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

} // namespace libcpp
