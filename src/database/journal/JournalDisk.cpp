#include "database/journal/JournalDisk.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Database::Journal {

namespace {

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void SyncDirectory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

PosixJournalDisk::PosixJournalDisk(std::string directory) : m_directory(std::move(directory))
{
    struct stat st {};
    if (::stat(m_directory.c_str(), &st) != 0)
        ::mkdir(m_directory.c_str(), 0700);
    m_usable = ::stat(m_directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PosixJournalDisk::~PosixJournalDisk() { closeAll(); }

void PosixJournalDisk::closeAll()
{
    std::lock_guard<std::mutex> hold(m_openLock);
    for (auto& entry : m_open)
        ::close(entry.second);
    m_open.clear();
}

int PosixJournalDisk::descriptor(const std::string& name)
{
    for (auto& entry : m_open)
        if (entry.first == name)
            return entry.second;
    const bool existed = ::access((m_directory + "/" + name).c_str(), F_OK) == 0;
    const int fd = ::open((m_directory + "/" + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (!existed)
        SyncDirectory(m_directory);  // the new file's name survives a power cut
    // Only the newest files are appended to: keep two open at most.
    if (m_open.size() >= 2) {
        ::close(m_open.front().second);
        m_open.erase(m_open.begin());
    }
    m_open.emplace_back(name, fd);
    return fd;
}

std::vector<std::string> PosixJournalDisk::List()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(m_directory.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool PosixJournalDisk::Append(const std::string& name, const void* data, std::size_t length)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    const int fd = descriptor(name);
    return fd >= 0 && WriteAll(fd, data, length);
}

bool PosixJournalDisk::Sync(const std::string& name)
{
    // The medium is waited for on a descriptor of our own, without the lock:
    // appends go on meanwhile, and a file removed meanwhile stays removed.
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(m_openLock);
        for (const auto& entry : m_open)
            if (entry.first == name) {
                fd = ::fcntl(entry.second, F_DUPFD_CLOEXEC, 0);
                break;
            }
        if (fd < 0)
            fd = ::open((m_directory + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    const bool ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

bool PosixJournalDisk::Read(const std::string& name, std::string& out)
{
    out.clear();
    const int fd = ::open((m_directory + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

bool PosixJournalDisk::Truncate(const std::string& name, uint64_t length)
{
    const int fd = ::open((m_directory + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

bool PosixJournalDisk::Remove(const std::string& name)
{
    std::lock_guard<std::mutex> hold(m_openLock);
    for (auto it = m_open.begin(); it != m_open.end(); ++it)
        if (it->first == name) {
            ::close(it->second);
            m_open.erase(it);
            break;
        }
    const bool ok = ::unlink((m_directory + "/" + name).c_str()) == 0 || errno == ENOENT;
    SyncDirectory(m_directory);
    return ok;
}

bool PosixJournalDisk::Replace(const std::string& name, const void* data, std::size_t length)
{
    const std::string path = m_directory + "/" + name;
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, data, length) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    SyncDirectory(m_directory);
    return true;
}

} // namespace Database::Journal
