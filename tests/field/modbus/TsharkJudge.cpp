/*
 * Judges Modbus frames by having tshark decode them, and joins two pseudo-terminals so that a
 * serial line can be tested without hardware. For the judgement, the frames are wrapped in made-up
 * IPv4 and TCP headers, written as a capture to a temporary directory, and the text of tshark's
 * decode is searched for marker strings. The serial link runs a thread that copies bytes between
 * the two master sides until a byte on a stop pipe ends it.
 */
#include "TsharkJudge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "TempDir.h"

namespace kavex::test::modbus {

namespace {

std::string FindTshark()
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/tshark";
        // An empty PATH entry is skipped, since it would otherwise yield "/tshark" in the root
        // directory.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Low byte first, for the capture file's own fields; the packet headers inside it need network
// order and use Big16 and Big32.
void Put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Put16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void Big16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

void Big32(std::string& out, uint32_t v)
{
    Big16(out, static_cast<uint16_t>(v >> 16));
    Big16(out, static_cast<uint16_t>(v & 0xFFFF));
}

// A capture of raw IPv4 packets (link type 101): one TCP segment per frame
// from 127.0.0.1:40000 to 127.0.0.1:port, sequence numbers following on.
std::string Capture(const std::vector<std::vector<uint8_t>>& frames, uint16_t port)
{
    std::string file;
    // The pcap file header: magic number, version 2.4, two zero fields, the snapshot length and
    // the link type. Readers take the byte order of all later file fields from the magic, here
    // stored as D4 C3 B2 A1.
    Put32(file, 0xA1B2C3D4);
    Put16(file, 2);
    Put16(file, 4);
    Put32(file, 0);
    Put32(file, 0);
    Put32(file, 65535);
    Put32(file, 101);
    uint32_t sequence = 1;
    uint32_t second = 1;
    for (const auto& frame : frames) {
        std::string packet;
        // 20 bytes of IPv4 header and 20 of TCP, both without options: an 8-byte frame gives 48.
        const uint16_t total = static_cast<uint16_t>(40 + frame.size());
        packet += '\x45';
        packet += '\0';
        Big16(packet, total);
        Big16(packet, static_cast<uint16_t>(second));
        Big16(packet, 0);
        packet += '\x40';
        packet += '\x06';
        Big16(packet, 0);
        Big32(packet, 0x7F000001);
        Big32(packet, 0x7F000001);
        Big16(packet, 40000);
        Big16(packet, port);
        Big32(packet, sequence);
        Big32(packet, 1);
        packet += '\x50';
        packet += '\x18';
        Big16(packet, 65535);
        Big16(packet, 0);
        Big16(packet, 0);
        packet.append(frame.begin(), frame.end());
        // Advances by the payload only, so two 8-byte frames get sequence numbers 1 and 9 and
        // tshark sees neither a gap nor a retransmission.
        sequence += static_cast<uint32_t>(frame.size());
        Put32(file, second++);
        Put32(file, 0);
        Put32(file, static_cast<uint32_t>(packet.size()));
        Put32(file, static_cast<uint32_t>(packet.size()));
        file += packet;
    }
    return file;
}

// With lineStart, a match counts only at the start of the text or right after a newline, which
// leaves out indented or embedded mentions.
int Count(const std::string& text, const std::string& what, bool lineStart)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        if (!lineStart || at == 0 || text[at - 1] == '\n')
            ++n;
    return n;
}

} // namespace

TsharkVerdict JudgeWithTshark(const std::vector<std::vector<uint8_t>>& frames, bool rtu)
{
    TsharkVerdict verdict;
    const std::string tshark = FindTshark();
    if (tshark.empty())
        return verdict;
    verdict.available = true;
    TempDir dir;
    const std::string capture = dir.Write("modbus.pcap", Capture(frames, rtu ? 5020 : 502));
    // A home of its own: no user preferences reach the decode.
    const std::string command = "HOME='" + dir.Path() + "' '" + tshark + "' -r '" + capture + "' -V" +
                                (rtu ? " -d tcp.port==5020,mbrtu -o mbrtu.crc_verification:TRUE" : "") + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("tshark did not start");
    char chunk[4096];
    std::size_t n;
    // Reads to the end of the output before pclose, so tshark cannot block on a full pipe.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        verdict.output.append(chunk, n);
    ::pclose(pipe);
    verdict.modbusFrames = Count(verdict.output, rtu ? "Modbus RTU\n" : "Modbus/TCP\n", true);
    // One bad frame can match several of these strings: a line with "[Expert Info
    // (Error/Malformed)" already adds two. The sum is therefore zero or not, rather than a number
    // of frames.
    verdict.malformed = Count(verdict.output, "Malformed", false) + Count(verdict.output, "Status: Bad", false) +
                        Count(verdict.output, "[Expert Info (Error", false);
    return verdict;
}

// ---------------------------------------------------------------- pty link

PtyLink::PtyLink()
{
    // The slave descriptors stay open here too, so a master does not report a hang-up while no
    // test has its path open. Raw mode keeps the terminal from echoing or translating binary
    // bytes.
    for (int i = 0; i < 2; ++i) {
        char name[256] = {};
        if (::openpty(&m_masters[i], &m_slaves[i], name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        m_paths[i] = name;
        termios raw{};
        ::tcgetattr(m_slaves[i], &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_slaves[i], TCSANOW, &raw);
        ::fcntl(m_masters[i], F_SETFL, ::fcntl(m_masters[i], F_GETFL) | O_NONBLOCK);
    }
    if (::pipe(m_stop) != 0)
        throw std::runtime_error("pipe failed");
    m_thread = new std::thread([this] { Relay(); });
}

PtyLink::~PtyLink()
{
    // The thread must have ended before the descriptors are closed, as it still polls them.
    const char stop = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stop[1], &stop, 1);
    auto* thread = static_cast<std::thread*>(m_thread);
    thread->join();
    delete thread;
    for (int fd : {m_masters[0], m_masters[1], m_slaves[0], m_slaves[1], m_stop[0], m_stop[1]})
        if (fd >= 0)
            ::close(fd);
}

void PtyLink::Relay()
{
    for (;;) {
        pollfd ready[3] = {{m_masters[0], POLLIN, 0}, {m_masters[1], POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(ready, 3, 100) <= 0)
            continue;
        // Stop goes before data: bytes still waiting at that moment are not relayed.
        if (ready[2].revents)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(ready[i].revents & POLLIN))
                continue;
            char chunk[512];
            const ssize_t n = ::read(m_masters[i], chunk, sizeof chunk);
            if (n > 0) {
                ssize_t done = 0;
                // A write may take only part of the chunk, so it resumes at done; EAGAIN from the
                // non-blocking master means try again, another error gives up the rest of the
                // chunk.
                while (done < n) {
                    const ssize_t w = ::write(m_masters[1 - i], chunk + done, static_cast<std::size_t>(n - done));
                    if (w > 0)
                        done += w;
                    else if (errno != EAGAIN)
                        break;
                }
            }
        }
    }
}

} // namespace kavex::test::modbus
