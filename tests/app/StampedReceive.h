#pragma once
// One read of a socket with the time the kernel received the bytes (the
// socket has SO_TIMESTAMPNS on): a busy test may read much later than the
// bytes came, and several peers' bytes at once.
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

namespace kavex::test {

// recvmsg into the buffer; at: the kernel's receive time, when it gave one.
inline ssize_t ReceiveStamped(int fd, char* buffer, std::size_t size,
                              std::optional<std::chrono::system_clock::time_point>& at)
{
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t length = recvmsg(fd, &header, 0);
    at.reset();
    for (cmsghdr* c = length < 0 ? nullptr : CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        }
    return length;
}

} // namespace kavex::test
