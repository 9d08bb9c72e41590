#include "setup/reader/ReplacingFileWriter.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file a path names, through any symbolic links; the path itself when it
// cannot be resolved (for example a file that does not exist yet).
std::string ResolveTarget(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr)
        return resolved;
    return path;
}

std::atomic<unsigned> g_tempCounter{0};

} // namespace

ReplacingFileWriter::ReplacingFileWriter(const std::string& targetPath) : m_target(ResolveTarget(targetPath))
{
    struct stat original {};
    const bool replacing = ::stat(m_target.c_str(), &original) == 0;
    if (replacing && !S_ISREG(original.st_mode)) {
        m_direct = true;
        m_file = std::fopen(m_target.c_str(), "wb");
        return;
    }

    for (int attempt = 0; attempt < 100 && m_file == nullptr; ++attempt) {
        std::string candidate = m_target + ".tmp" + std::to_string(::getpid()) + "_"
                                + std::to_string(g_tempCounter.fetch_add(1));
        // Mode 0666 under the umask: what fopen(..., "wb") gives a new file.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return;
        }
        if (replacing) {
            // Best effort: an unprivileged writer cannot hand the file to
            // another owner, and the mode alone still keeps it private.
            if (::fchown(fd, original.st_uid, original.st_gid) != 0) {
            }
            ::fchmod(fd, original.st_mode & 07777);
        }
        m_file = ::fdopen(fd, "wb");
        if (m_file == nullptr) {
            ::close(fd);
            ::unlink(candidate.c_str());
            return;
        }
        m_tempPath = std::move(candidate);
    }
}

ReplacingFileWriter::~ReplacingFileWriter()
{
    discard();
}

void ReplacingFileWriter::discard()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_tempPath.empty()) {
        ::unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

bool ReplacingFileWriter::commit()
{
    if (m_file == nullptr)
        return false;
    bool ok = std::fflush(m_file) == 0 && std::ferror(m_file) == 0;
    // A device or pipe has nothing to sync to disk (and may refuse fsync).
    ok = ok && (m_direct || ::fsync(::fileno(m_file)) == 0);
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!ok || !closed) {
        discard();
        return false;
    }
    if (m_direct)
        return true;
    if (::rename(m_tempPath.c_str(), m_target.c_str()) != 0) {
        discard();
        return false;
    }
    m_tempPath.clear();
    return true;
}
