/*
 * Finds a device's tty by scanning its directory anew on each call, so the result follows the
 * device when its name changes.
 */
#include "port/serial/VoipacSerialPortFinder.h"

#include <dirent.h>

#include <cstring>

#include "port/serial/PortError.h"
#include "system/SystemPaths.h"

VoipacSerialPortFinder::VoipacSerialPortFinder(const std::string& directory)
    : m_directory(directory)
{
}

std::string VoipacSerialPortFinder::Find()
{
    // The cast selects the const overload; without it this method would call itself without end.
    return static_cast<const VoipacSerialPortFinder&>(*this).Find();
}

std::string VoipacSerialPortFinder::Find() const
{
    // Entries are taken in the order the directory returns them, unsorted.
    std::string found;
    if (DIR* dir = ::opendir(m_directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strncmp(entry->d_name, "tty", 3) == 0) {
                // Copied into the string before closedir, because the entry belongs to the
                // directory stream.
                found = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    // Covers both a directory that could not be opened and one without a match.
    if (found.empty())
        throw libcpp::Communication::PortError("find serial port( " + m_directory + " )",
                                               "device doesn't exist");
    return Gateway::System::ResolveRootPath("/dev/") + found;
}

const std::string& VoipacSerialPortFinder::GetPath() const { return m_directory; }
