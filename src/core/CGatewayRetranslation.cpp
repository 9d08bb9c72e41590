// Remote maintenance: the messages queued for the core.
#include "core/CGateway.h"

#include <algorithm>
#include <fstream>

#include <log4cxx/logger.h>

#include "core/retranslation/Messages.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/CQv3Setup.h"
#include "system/time/Clock.h"

namespace {

// Bytes read from the setup file for one answer at most.
constexpr uint32_t kReadBufferSize = 512;
// The general block at the start of the setup file.
constexpr uint32_t kGeneralBlockSize = 64;
// Longest error-log line copied; a longer line ends the copy after it.
constexpr std::size_t kMaxLogLine = 511;

// A message whose class does not fit its type number makes the reference cast throw std::bad_cast.
// ProcessRetranslation catches it, and the message is dropped without an answer.
template <class T>
T& As(Retranslation2::Data& message)
{
    return dynamic_cast<T&>(message);
}

} // namespace

// Takes at most one message per call, so a backlog drains one message per run of the task added in
// StartConfiguredTasks. An exception from a handler ends here and costs only that message.
void CGateway::ProcessRetranslation()
{
    // The queue is keyed by address: this is the same pointer FindRetranslationTarget returns for
    // device 0 and the answers carry as their source.
    void* const self = this;
    if (!m_translator.HasData(self))
        return;
    try {
        const std::unique_ptr<Retranslation2::Data> message = m_translator.Pop(self);
        LOG4CXX_DEBUG(m_translator.GetLogger(), *message);
        switch (message->GetDataType()) {
        case 1: {
            // Flushes before the restart is even scheduled. ScheduleRestart only starts a delayed
            // task, so this handler returns normally and the command runs later.
            Gateway::System::GetClock().Sync();
            ScheduleRestart(As<Retranslation2::ResetCommand>(*message).GetCode());
            LOG4CXX_INFO(m_logger, *message);
            break;
        }
        case 2:
            AnswerReadSetup(*message, true);
            break;
        case 3:
            AnswerReadSetup(*message, false);
            break;
        case 4:
            StoreSetupSlice(*message);
            break;
        case 9:
            AnswerErrorLog(*message);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_translator.GetLogger(), "Retranslation message dropped, " << e.what());
    } catch (...) {
        LOG4CXX_ERROR(m_translator.GetLogger(), "Retranslation message dropped");
    }
}

// Types 2 and 3: bytes of the setup file from the request's index, at most
// the read buffer's size; type 2 stops at the end of the general block.
void CGateway::AnswerReadSetup(Retranslation2::Data& message, bool generalBlockOnly)
{
    uint32_t index;
    uint32_t count;
    if (generalBlockOnly) {
        const auto& request = As<Retranslation2::ReadSetup<2>>(message);
        index = request.GetIndex();
        count = request.GetCount();
        // The index test comes first because the subtraction is unsigned and would wrap beyond 64.
        // Index 60 with count 10 gives 4 bytes; index 64 gives none.
        count = index >= kGeneralBlockSize ? 0 : std::min(count, kGeneralBlockSize - index);
    } else {
        const auto& request = As<Retranslation2::ReadSetup<3>>(message);
        index = request.GetIndex();
        count = request.GetCount();
    }
    // For type 3 this is the only limit on the requested count, and it keeps the read inside the
    // buffer: 600 becomes 512.
    count = std::min(count, kReadBufferSize);
    uint8_t buffer[kReadBufferSize];
    int read = 0;
    if (count > 0)
        read = CQv3Setup::readRawData(buffer, index, count, generalBlockOnly, m_binSetupPath.c_str());
    // A failed read, reported as zero or less, becomes an answer without bytes, so the requester
    // still hears back. Only this many bytes of the uninitialised buffer are used.
    const uint32_t bytes = read > 0 ? std::min(static_cast<uint32_t>(read), count) : 0;
    std::unique_ptr<Retranslation2::Data> answer;
    if (generalBlockOnly) {
        auto typed = std::make_unique<Retranslation2::SetupDataTemplate<5>>(index);
        typed->AddBytes(buffer, bytes);
        answer = std::move(typed);
    } else {
        // The answer to type 3 has the same class as the slices StoreSetupSlice takes in.
        auto typed = std::make_unique<Retranslation2::SetupDataTemplate<4>>(index);
        typed->AddBytes(buffer, bytes);
        answer = std::move(typed);
    }
    answer->SetSource(this);
    m_translator.Push(message.GetSource(), std::move(answer));
}

// Type 4: a slice of a new setup, taken only where the image ends; the
// answer echoes the bytes taken (none for a refused slice).
void CGateway::StoreSetupSlice(Retranslation2::Data& message)
{
    const auto& slice = As<Retranslation2::SetupDataTemplate<4>>(message);
    auto answer = std::make_unique<Retranslation2::SetupDataTemplate<6>>(slice.GetIndex());
    const std::vector<uint8_t>& bytes = slice.GetBytes();
    // The image gathered here stays in memory until StoreReceivedSetup writes it out, and only if
    // it is complete by then.
    switch (m_receivedSetup.Add(slice.GetIndex(), bytes.data(), bytes.size())) {
    case Gateway::Core::ReceivedSetup::Result::Taken:
        answer->AddBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
        break;
    case Gateway::Core::ReceivedSetup::Result::OutOfOrder:
        LOG4CXX_WARN(m_logger, "Setup slice at " << slice.GetIndex() << " refused, received so far: "
                                                 << m_receivedSetup.Size());
        break;
    case Gateway::Core::ReceivedSetup::Result::TooLarge:
        LOG4CXX_WARN(m_logger, "Setup slice at " << slice.GetIndex() << " refused, setup larger than "
                                                 << Gateway::Core::ReceivedSetup::kMaxBytes << " bytes");
        break;
    }
    answer->SetSource(this);
    m_translator.Push(message.GetSource(), std::move(answer));
}

// Type 9: the error log, read into memory at index 0 and served in chunks.
void CGateway::AnswerErrorLog(Retranslation2::Data& message)
{
    const auto& request = As<Retranslation2::ReadSetup<9>>(message);
    // Only index 0 loads the log. Any other index is merely echoed, and the bytes come from where
    // the previous answer stopped, so chunks must be requested in order.
    if (request.GetIndex() == 0) {
        const std::string path = m_logPath + "/error.log";
        LOG4CXX_DEBUG(m_logger, "Reading " << path << " to RAM");
        std::ifstream file(path);
        // Start afresh: what an earlier read-out left unread is dropped.
        m_logStream.str("");
        // Replacing the text does not reset the state flags; an end reached by an earlier read
        // would make the writes below fail.
        m_logStream.clear();
        if (file.is_open()) {
            std::string line;
            while (std::getline(file, line)) {
                const bool tooLong = line.size() > kMaxLogLine;
                if (tooLong)
                    line.resize(kMaxLogLine);
                // getline strips the line feed, so each line gets its ending back here. A line of
                // 600 characters goes in as 511 plus the ending, and nothing after it is copied.
                m_logStream << line << "\r\n";
                if (tooLong)
                    break;
            }
        } else {
            LOG4CXX_DEBUG(m_logger, "Failed to open file: " << path);
        }
        LOG4CXX_DEBUG(m_logger, "log contents: " << m_logStream.str());
        m_logStream.clear();
        m_logStream.seekg(0);
    }
    auto answer = std::make_unique<Retranslation2::SetupDataTemplate<10>>(request.GetIndex());
    char byte;
    // The count is tested before get, so no byte is taken from the stream and then lost once the
    // answer is full.
    for (uint32_t moved = 0; moved < request.GetCount() && m_logStream.get(byte); ++moved)
        answer->AddByte(static_cast<uint8_t>(byte));
    // Keeps the byte count even, so an answer may hold one byte more than requested: 7 log bytes
    // are sent as 8, the last a space.
    if (answer->GetCount() % 2 != 0) {
        LOG4CXX_WARN(m_logger, "Uneven number of bytes: " << answer->GetCount());
        answer->AddByte(' ');
    }
    // Frees the text once it is read out. A further request with a nonzero index then gets an
    // empty answer.
    if (m_logStream.peek() == std::char_traits<char>::eof()) {
        m_logStream.str("");
        m_logStream.clear();
    }
    answer->SetSource(this);
    m_translator.Push(message.GetSource(), std::move(answer));
}

// Turns a device number into the address that serves as queue key: the core for 0, otherwise a
// connected master protocol. It never returns null; failure is an exception.
void* CGateway::FindRetranslationTarget(uint32_t device)
{
    if (device == 0)
        return this;
    for (CProtocol* protocol : m_hProtocols) {
        if (protocol == nullptr || protocol->getSetup() == nullptr)
            continue;
        // A protocol with the same number that is not a master is passed over, and the search goes
        // on.
        if (protocol->getSetup()->getDeviceNumber() == static_cast<int32_t>(device) &&
            protocol->getSetup()->isMaster()) {
            bool connected = false;
            try {
                connected = protocol->getStatusDi();
            } catch (const std::exception&) {
                // A protocol without a status DI cannot show a connection.
            }
            if (connected)
                return protocol;
            // The first matching master decides: if it is not connected, no later one is tried.
            throw std::runtime_error("not connected to target");
        }
    }
    throw std::runtime_error("device doesn't exist");
}
