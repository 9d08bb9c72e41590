#pragma once
// Whether a descriptor is the stream systemd connected to its journal for a
// service (systemd.exec(5): JOURNAL_STREAM names its device and inode). On
// such a stream a line that begins with "<N>" (sd-daemon(3)) is filed with
// priority N, so a program that writes its faults there marks them, and a
// person at a terminal sees the same lines without the mark.
#include <string>

namespace libcpp {

bool IsJournalStream(int descriptor);

// The mark for a line of that syslog priority on that descriptor ("<3>"
// for an error, "<4>" for a warning), or nothing where it is no journal
// stream.
std::string JournalMark(int descriptor, int priority);

// text with the mark in front of each of its lines.
std::string JournalLines(int descriptor, int priority, const std::string& text);

} // namespace libcpp
