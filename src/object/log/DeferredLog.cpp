#include "object/log/DeferredLog.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <typeinfo>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/bytebuffer.h>
#include <log4cxx/helpers/charsetencoder.h>
#include <log4cxx/helpers/outputstream.h>
#include <log4cxx/helpers/outputstreamwriter.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/helpers/writer.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/private/appenderskeleton_priv.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/sizebasedtriggeringpolicy.h>
#include <log4cxx/spi/loggingevent.h>
#include <log4cxx/writerappender.h>

#include "object/log/LogWriteGuard.h"
#include "object/log/PatternLine.h"

namespace Gateway::Object::DeferredLog {

namespace {

// The logging library's object macros name its namespaces unqualified.
namespace helpers = log4cxx::helpers;

// A line takes one slot of the queue, or, when its text is longer than a
// slot's, the slots after it too: they hold the rest of its text, a whole
// slot's bytes each. Both on the board's 32-bit and on 64-bit processors a
// slot is 64 bytes and the text of the first slot ends where the next slot
// begins, so the text of a line whose slots do not wrap around the queue's
// end lies in one piece.
constexpr std::size_t SlotBytes = 64;
constexpr std::size_t HeadText = SlotBytes - sizeof(void*) - sizeof(uint16_t);

struct Line {
    // The logging library keeps every logger it made until it shuts down,
    // which happens only after the writer has stopped.
    log4cxx::Logger* logger;
    uint16_t length;  // of the whole text
    char text[HeadText];
};
static_assert(sizeof(Line) == SlotBytes && offsetof(Line, text) + HeadText == SlotBytes,
              "the text of a line goes on in the slots after it");
static_assert(MaxText <= HeadText && MaxLine < 65536, "a line's length fits its field");

// The slots a line of that length takes.
constexpr std::size_t SlotsOf(std::size_t length)
{
    return length <= HeadText ? 1 : 1 + (length - HeadText + SlotBytes - 1) / SlotBytes;
}

// Where the text of the line in slot at begins (it goes on in the slots
// after it).
inline const char* TextStart(const Line* at) { return reinterpret_cast<const char*>(at) + offsetof(Line, text); }

// Writes a line into slots at(0), at(1) ... (of an array or of the queue).
template <class At>
void Fill(At at, log4cxx::Logger* logger, const char* text, std::size_t length)
{
    Line& head = at(0);
    head.logger = logger;
    head.length = static_cast<uint16_t>(length);
    const std::size_t first = std::min(length, HeadText);
    std::memcpy(head.text, text, first);
    std::size_t done = first;
    for (std::size_t k = 1; done < length; ++k) {
        const std::size_t part = std::min(length - done, SlotBytes);
        std::memcpy(reinterpret_cast<char*>(&at(k)), text + done, part);
        done += part;
    }
}

// The text of the line in slot of a ring of capacity slots: in place when
// its slots do not wrap around the ring's end, else put together in
// scratch.
template <class Ring>
std::string_view TextAt(const Ring& ring, std::size_t slot, std::size_t capacity, std::string& scratch)
{
    const Line& line = ring[slot];
    if (slot + SlotsOf(line.length) <= capacity)
        return std::string_view(TextStart(&line), line.length);
    scratch.assign(line.text, std::min<std::size_t>(line.length, HeadText));
    for (std::size_t k = slot + 1; scratch.size() < line.length; ++k) {
        const std::size_t part = std::min(line.length - scratch.size(), SlotBytes);
        scratch.append(reinterpret_cast<const char*>(&ring[k % capacity]), part);
    }
    return scratch;
}

// Room for the lines of an interrogation of 10,000 objects and more, taken
// once when the writer starts but left untouched: the queue starts again at
// its first slot whenever it empties, so only the slots of the longest
// backlog so far ever become resident memory.
constexpr std::size_t Capacity = 16384;
// Slots a queue keeps resident once it has emptied: the backlog of a
// gateway at work. A burst that went further (an interrogation's lines)
// gives the pages beyond them back to the system once the queue has stayed
// empty for the release delay: bursts that follow each other (a centre's
// interrogations one after another) reuse the pages instead of faulting
// them in anew each time, and a lone burst's memory is held no longer than
// it lasts and the delay.
constexpr std::size_t KeptLines = 1024;
constexpr std::chrono::milliseconds DefaultReleaseDelay{2000};
// Lines the writer hands back to the producers at a time.
constexpr std::size_t Batch = 1024;
// While lines keep coming the writer wakes once per Pace and writes what
// came meanwhile; earlier only when the queue is three quarters full or
// the writer is stopped. A line that finds the writer asleep with the
// queue empty wakes it, and that line waits a Pace too.
constexpr std::chrono::milliseconds Pace{50};
constexpr std::size_t Urgent = Capacity / 4 * 3;

// Holds the text an appender writes and hands it on in blocks of about
// BlockBytes. After a failed write (and from the start, for an appender whose
// guard has lost lines it has not said yet) every line goes straight
// through until one is written: while the disk is full each line fails
// alone, as it does without blocks, so the full-disk guard counts every lost
// line, and the line that says how many were lost is written when it is
// said. A block whose write fails is dropped, and the failure says how many
// lines it held (the guard counts them all).
class BlockWriter final : public log4cxx::helpers::Writer {
public:
    DECLARE_ABSTRACT_LOG4CXX_OBJECT(BlockWriter)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(log4cxx::helpers::Writer)
    END_LOG4CXX_CAST_MAP()

    static constexpr std::size_t BlockBytes = 8192;

    // stream, when given, is the stream out writes to, and encoder the
    // encoding out writes in: a block then goes to the stream in one write
    // (out itself writes a kilobyte at a time).
    BlockWriter(log4cxx::helpers::WriterPtr out, log4cxx::helpers::OutputStreamPtr stream,
                log4cxx::helpers::CharsetEncoderPtr encoder, bool straight)
        : m_out(std::move(out)), m_stream(std::move(stream)), m_encoder(std::move(encoder)), m_straight(straight)
    {
        m_text.reserve(BlockBytes * 2);
    }

    void write(const log4cxx::LogString& text, log4cxx::helpers::Pool& pool) override
    {
        if (m_straight) {
            m_out->write(text, pool);
            m_straight = false;
            return;
        }
        m_text += text;
        ++m_lines;
        if (m_text.size() >= BlockBytes)
            WriteBlock(pool);
    }
    void flush(log4cxx::helpers::Pool& pool) override
    {
        WriteBlock(pool);
        m_out->flush(pool);
    }
    // The appender closes its writer when it rolls its file over: what waits
    // belongs to the old file.
    void close(log4cxx::helpers::Pool& pool) override
    {
        try {
            WriteBlock(pool);
        } catch (...) {
            m_out->close(pool);
            throw;
        }
        m_out->close(pool);
    }

private:
    void WriteBlock(log4cxx::helpers::Pool& pool)
    {
        if (m_text.empty())
            return;
        const std::uint64_t lines = m_lines;
        m_lines = 0;
        try {
            if (m_stream && m_encoder)
                WriteBytes(pool);
            else
                m_out->write(m_text, pool);
        } catch (...) {
            m_text.clear();
            m_straight = true;
            throw Gateway::Object::LogWriteGuard::LinesLost(lines);
        }
        m_text.clear();
    }

    void WriteBytes(log4cxx::helpers::Pool& pool)
    {
        auto at = m_text.cbegin();
        std::size_t used = 0;
        while (at != m_text.cend()) {
            if (m_bytes.size() - used < m_text.size() + 16)
                m_bytes.resize(used + m_text.size() * 2 + 64);
            log4cxx::helpers::ByteBuffer room(m_bytes.data() + used, m_bytes.size() - used);
            log4cxx::helpers::CharsetEncoder::encode(m_encoder, m_text, at, room);
            used += room.position();
        }
        log4cxx::helpers::ByteBuffer block(m_bytes.data(), used);
        m_stream->write(block, pool);
    }

    log4cxx::helpers::WriterPtr m_out;
    log4cxx::helpers::OutputStreamPtr m_stream;
    log4cxx::helpers::CharsetEncoderPtr m_encoder;
    std::vector<char> m_bytes;
    log4cxx::LogString m_text;
    std::uint64_t m_lines = 0;
    bool m_straight;
};

const log4cxx::helpers::Class& BlockWriter::getClass() const { return getStaticClass(); }

const log4cxx::helpers::Class& BlockWriter::getStaticClass()
{
    static ClazzBlockWriter theClass;
    return theClass;
}

// A run of lines to one logger that is not written straight (below) reaches
// the file appenders that write each line with a system call of its own (unbuffered ones, whether or not they
// flush every line, and buffered ones that flush every line) in blocks: for the run each gets a BlockWriter in front of its
// writer and no flush after every line, until the run's last line, which
// flushes. Afterwards the appender has its own writer and flush setting
// back. The appenders are seen through the full-disk guard, and the lines
// still pass it. A line another thread logs meanwhile to the same appender
// waits in the block until the run's end; an appender that rolls its file
// over during the run keeps the new file's writer (the rest of the run goes
// to it line by line).
class BlockWrites {
public:
    explicit BlockWrites(log4cxx::Logger* logger)
    {
        // The hierarchy keeps every logger until it shuts down.
        for (const log4cxx::Logger* at = logger; at != nullptr; at = at->getParent().get()) {
            for (const log4cxx::AppenderPtr& appender : at->getAllAppenders())
                Hold(Gateway::Object::LogWriteGuard::Guarded(appender),
                     Gateway::Object::LogWriteGuard::Losing(appender));
            if (!at->getAdditivity())
                break;
        }
    }
    // Before the run's last line: it flushes the blocks.
    void FlushWithNextLine()
    {
        for (Held& held : m_held)
            held.appender->setImmediateFlush(true);
    }
    ~BlockWrites()
    {
        for (Held& held : m_held) {
            held.appender->setImmediateFlush(held.immediateFlush);
            if (held.appender->getWriter() != held.blocks)
                continue;
            held.appender->setWriter(held.writer);
            // Empty once the last line went through the appender; not when
            // a filter held that line back: what waits is written then.
            log4cxx::helpers::Pool pool;
            Flush(*held.blocks, pool);
        }
    }
    BlockWrites(const BlockWrites&) = delete;
    BlockWrites& operator=(const BlockWrites&) = delete;

private:
    struct Held {
        std::shared_ptr<log4cxx::FileAppender> appender;
        log4cxx::helpers::WriterPtr writer;
        log4cxx::helpers::WriterPtr blocks;
        bool immediateFlush;
    };

    static void Flush(log4cxx::helpers::Writer& writer, log4cxx::helpers::Pool& pool)
    {
        try {
            writer.flush(pool);
        } catch (...) {
        }
    }

    void Hold(const log4cxx::AppenderPtr& appender, bool losing)
    {
        auto file = std::dynamic_pointer_cast<log4cxx::FileAppender>(appender);
        // A buffered appender that does not flush every line writes blocks
        // already.
        if (!file || (file->getBufferedIO() && !file->getImmediateFlush()))
            return;
        for (const Held& held : m_held)
            if (held.appender == file)
                return;
        log4cxx::helpers::WriterPtr writer = file->getWriter();
        if (!writer)
            return;
        // An appender without an encoding of its own writes in the default
        // one through a writer on its stream.
        log4cxx::helpers::OutputStreamPtr stream;
        log4cxx::helpers::CharsetEncoderPtr encoder;
        if (auto streamWriter = std::dynamic_pointer_cast<log4cxx::helpers::OutputStreamWriter>(writer);
            streamWriter && file->getEncoding().empty()) {
            stream = streamWriter->getOutputStreamPtr();
            encoder = log4cxx::helpers::CharsetEncoder::getDefaultEncoder();
        }
        auto blocks = std::make_shared<BlockWriter>(writer, stream, encoder, losing);
        m_held.push_back(Held{file, writer, blocks, file->getImmediateFlush()});
        file->setImmediateFlush(false);
        file->setWriter(blocks);
    }

    std::vector<Held> m_held;
};

// The lock and the closed flag of an appender, which the library takes and
// checks for every line it appends, for a rollover and for closing: a block
// written with the lock held is written as the library writes a line.
struct AppenderState : log4cxx::AppenderSkeleton {
    static AppenderSkeletonPrivate& Of(log4cxx::AppenderSkeleton& appender)
    {
        return *(appender.*(&AppenderState::m_priv));
    }
};

// The lines of a run that reach only file appenders whose pattern
// PatternLine writes (the gateway's own log files) are formatted straight
// into a buffer per appender and written in blocks to the appender's stream,
// beside the logging library: no event, converter chain or string per line,
// and the lines of a block stamped with the time it is formatted.
// The file gets the bytes the library would write, and the lines pass the
// full-disk guard: a block is written with the guard's lock and the
// appender's own held (no other line, rollover or close meanwhile), a block
// that cannot be written is lost and counted line by line, and while the
// guard has lost lines it has not said, the lines go through the guard one
// at a time, as without blocks.
// A rolling file rolls over before the first line that finds it at its
// size, as the library rolls it over, and the run goes on in blocks to the
// new file. A run whose lines reach another appender, a filter, a layout or
// a rollover rule of another kind goes the library's way.
class StraightWrites {
public:
    // A batch of the writer begins: the plans of the batch before are
    // forgotten (a new configuration may have been read since).
    void BeginBatch()
    {
        m_plans.clear();
        // Files that a new configuration closed are forgotten (every file's
        // lines were written when the last batch ended).
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [](const Pending& p) { return p.target.file.use_count() == 1; }),
                        m_pending.end());
        if (m_patterns.size() > 8) {
            m_pending.clear();
            m_patterns.clear();
        }
    }

    // Whether every appender a line of logger reaches is one the lines can
    // be written to straight, or one that takes no INFO line; then the
    // lines are written by Write. Found once per logger and batch.
    bool Plan(log4cxx::Logger* logger)
    {
        for (std::size_t p = 0; p < m_plans.size(); ++p) {
            if (m_plans[p].logger == logger) {
                m_plan = p;
                return m_plans[p].straight;
            }
        }
        m_plans.push_back(Planned{logger, false, {}});
        m_plan = m_plans.size() - 1;
        m_targets.clear();
        for (const log4cxx::Logger* at = logger; at != nullptr; at = at->getParent().get()) {
            for (const log4cxx::AppenderPtr& attached : at->getAllAppenders())
                if (!Take(attached))
                    return false;
            if (!at->getAdditivity())
                break;
        }
        if (m_targets.empty())
            return false;
        const log4cxx::LogString& name = logger->getName();
        if (!Ascii(name.data(), name.size()))
            return false;
        for (const Target& target : m_targets)
            m_plans[m_plan].files.push_back(PendingOf(target));
        m_plans[m_plan].straight = true;
        return true;
    }

    // Takes lines [i, end) of the ring, all of the planned logger, for its
    // files: they are formatted and written when the batch ends (FlushAll).
    template <class Ring>
    void Write(const Ring& ring, std::size_t first, std::size_t i, std::size_t end, std::size_t capacity)
    {
        for (const std::size_t file : m_plans[m_plan].files)
            for (std::size_t at = i; at < end; at += SlotsOf(ring[(first + at) % capacity].length))
                m_pending[file].slots.push_back((first + at) % capacity);
    }

    // Writes the lines taken for every file and not yet written (at the end
    // of a batch of the writer, and before a run that goes the library's
    // way).
    template <class Ring>
    void FlushAll(const Ring& ring, std::size_t capacity)
    {
        for (Pending& pending : m_pending)
            Flush(pending, ring, capacity);
    }

private:
    // A write per 32 KB: what is formatted is written when the run ends.
    static constexpr std::size_t BlockBytes = 32768;

    struct Target {
        log4cxx::AppenderPtr attached;
        std::shared_ptr<log4cxx::FileAppender> file;
        log4cxx::rolling::RollingFileAppender* rolling;
        std::size_t maxSize;
        PatternLine* line;
    };

    // Eight bytes at a time: any byte with its top bit set is outside ASCII.
    static bool Ascii(const char* text, std::size_t length)
    {
        constexpr std::uint64_t tops = 0x8080808080808080ULL;
        std::uint64_t seen = 0;
        std::size_t i = 0;
        for (; i + 8 <= length; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text + i, 8);
            seen |= word;
        }
        for (; i < length; ++i)
            seen |= static_cast<unsigned char>(text[i]);
        return (seen & tops) == 0;
    }

    // Adds the appender as a target; false when its INFO lines cannot be
    // written straight.
    bool Take(const log4cxx::AppenderPtr& attached)
    {
        const log4cxx::AppenderPtr inner = Gateway::Object::LogWriteGuard::Guarded(attached);
        // The guard's lock keeps other lines out while a block is written.
        if (inner == attached)
            return false;
        auto* skeleton = dynamic_cast<log4cxx::AppenderSkeleton*>(inner.get());
        if (skeleton == nullptr)
            return false;
        // Its writer, layout and settings as no rollover or new
        // configuration changes them meanwhile.
        std::lock_guard<std::recursive_mutex> hold(AppenderState::Of(*skeleton).mutex);
        // An appender whose threshold is above INFO takes none of the lines
        // (unless its guard has a line of its own to say first).
        if (!skeleton->isAsSevereAsThreshold(log4cxx::Level::getInfo()))
            return !Gateway::Object::LogWriteGuard::Losing(attached);
        auto file = std::dynamic_pointer_cast<log4cxx::FileAppender>(inner);
        if (!file || skeleton->getFilter())
            return false;
        const log4cxx::FileAppender& fileRef = *file;
        const std::type_info& type = typeid(fileRef);
        auto* rolling = type == typeid(log4cxx::rolling::RollingFileAppender)
                            ? static_cast<log4cxx::rolling::RollingFileAppender*>(file.get())
                            : nullptr;
        if (rolling == nullptr && type != typeid(log4cxx::FileAppender))
            return false;
        // The default encoding writes ASCII as it is; a buffered writer
        // holds text of its own.
        if (!file->getEncoding().empty() || file->getBufferedIO() ||
            !std::dynamic_pointer_cast<log4cxx::helpers::OutputStreamWriter>(file->getWriter()))
            return false;
        std::size_t maxSize = 0;
        if (rolling != nullptr) {
            auto policy = std::dynamic_pointer_cast<log4cxx::rolling::SizeBasedTriggeringPolicy>(
                rolling->getTriggeringPolicy());
            if (!policy)
                return false;
            const log4cxx::rolling::TriggeringPolicy& policyRef = *policy;
            if (typeid(policyRef) != typeid(log4cxx::rolling::SizeBasedTriggeringPolicy))
                return false;
            maxSize = policy->getMaxFileSize();
        }
        const log4cxx::LayoutPtr layout = file->getLayout();
        if (!layout)
            return false;
        const log4cxx::Layout& layoutRef = *layout;
        if (typeid(layoutRef) != typeid(log4cxx::PatternLayout))
            return false;
        PatternLine* line = LineOf(static_cast<const log4cxx::PatternLayout&>(*layout).getConversionPattern());
        if (line == nullptr)
            return false;
        for (const Target& target : m_targets)
            if (target.file == file)
                return false;
        m_targets.push_back(Target{attached, std::move(file), rolling, maxSize, line});
        return true;
    }

    // The line maker of a pattern, made once per pattern; null when the
    // pattern is the library's.
    PatternLine* LineOf(const log4cxx::LogString& pattern)
    {
        for (const auto& known : m_patterns)
            if (known->text == pattern)
                return known->line ? &*known->line : nullptr;
        m_patterns.push_back(std::make_unique<Pattern>(Pattern{pattern, PatternLine::Of(pattern)}));
        Pattern& made = *m_patterns.back();
        return made.line ? &*made.line : nullptr;
    }

    static std::int64_t Now()
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    // The lines of one file taken and not yet written, by their slots in the
    // queue (they stay there until the batch ends): the runs of one batch of
    // the writer go to each file in one write, also where the lines of
    // several loggers follow each other line by line (a database's lines,
    // its events file's lines, another protocol's lines).
    struct Pending {
        Target target;
        std::vector<std::size_t> slots;
    };
    struct Planned {
        log4cxx::Logger* logger;
        bool straight;
        std::vector<std::size_t> files;  // in m_pending
    };

    std::size_t PendingOf(const Target& target)
    {
        for (std::size_t p = 0; p < m_pending.size(); ++p) {
            Target& known = m_pending[p].target;
            if (known.file == target.file && known.attached == target.attached) {
                // The appender's settings as this batch's first plan found
                // them.
                if (m_pending[p].slots.empty())
                    known = target;
                return p;
            }
        }
        m_pending.push_back(Pending{target, {}});
        m_pending.back().slots.reserve(Batch);
        return m_pending.size() - 1;
    }

    // One line through the appender's guard, as the library logs it.
    template <class Ring>
    void ThroughTheGuard(const log4cxx::AppenderPtr& attached, const Ring& ring, std::size_t slot,
                         std::size_t capacity)
    {
        const std::string_view next = TextAt(ring, slot, capacity, m_scratch);
        try {
            log4cxx::helpers::Pool pool;
            // As the library takes a text logged as a string of the
            // default encoding.
            log4cxx::LogString text;
            log4cxx::helpers::Transcoder::decode(std::string(next), text);
            attached->doAppend(
                std::make_shared<log4cxx::spi::LoggingEvent>(ring[slot].logger->getName(), log4cxx::Level::getInfo(),
                                                             text, log4cxx::spi::LocationInfo::getLocationUnavailable()),
                pool);
        } catch (...) {
        }
    }

    // Writes a file's lines in blocks, with the guard's lock and then the
    // appender's own held. A line whose text the default encoding may
    // change goes through the guard alone, in its place; while the guard has
    // lost lines it has not said, the lines go through it one at a time, so
    // it says so first.
    template <class Ring>
    void Flush(Pending& pending, const Ring& ring, std::size_t capacity)
    {
        std::size_t k = 0;
        while (k < pending.slots.size()) {
            const std::size_t from = k;
            bool wrote = false;
            try {
                wrote = Gateway::Object::LogWriteGuard::WriteAround(
                    pending.target.attached, [&] { return WriteBlock(pending, ring, capacity, k); });
            } catch (...) {
                // A block that failed otherwise than in its write (no
                // memory) is lost, at least its first line.
                wrote = true;
                if (k == from)
                    ++k;
            }
            if (wrote && k > from)
                continue;
            if (k < pending.slots.size())
                ThroughTheGuard(pending.target.attached, ring, pending.slots[k++], capacity);
        }
        pending.slots.clear();
    }

    // With the guard's lock held, and then the appender's own: formats the
    // file's lines from k on (up to the last, a block's worth, or a line
    // that must go through the guard) and writes them in one write; answers
    // the lines lost.
    template <class Ring>
    std::uint64_t WriteBlock(Pending& pending, const Ring& ring, std::size_t capacity, std::size_t& k)
    {
        Target& target = pending.target;
        log4cxx::helpers::Pool pool;
        auto& state = AppenderState::Of(*target.file);
        std::lock_guard<std::recursive_mutex> hold(state.mutex);
        log4cxx::helpers::OutputStreamPtr stream = StreamOf(*target.file);
        if (state.closed || !stream || target.line == nullptr) {
            // Closed meanwhile (a new configuration read): the library drops
            // the lines of a closed appender too.
            k = pending.slots.size();
            return 0;
        }
        std::size_t length = target.rolling != nullptr ? target.rolling->getFileLength() : 0;
        std::uint64_t lines = 0;
        m_block.clear();
        // The lines of a block are written together, and stamped so: a block
        // is formatted in some microseconds.
        const std::int64_t now = Now();
        while (k < pending.slots.size() && m_block.size() < BlockBytes) {
            const std::size_t slot = pending.slots[k];
            const std::string_view text = TextAt(ring, slot, capacity, m_scratch);
            if (!Ascii(text.data(), text.size()))
                break;
            // Planned loggers have names in ASCII.
            const log4cxx::LogString& name = ring[slot].logger->getName();
            if (target.rolling != nullptr && length + m_block.size() >= target.maxSize) {
                if (const std::uint64_t lost = Send(*stream, lines, pool))
                    return lost;
                lines = 0;
                try {
                    target.rolling->rollover(pool);
                } catch (...) {
                    // As the library does: the line goes to the file as it is.
                }
                stream = StreamOf(*target.file);
                if (!stream) {
                    k = pending.slots.size();
                    return 0;
                }
                length = target.rolling->getFileLength();
                // A file that cannot roll over grows on.
                if (length >= target.maxSize)
                    length = 0;
            }
            target.line->Append(m_block, now, m_level, name, text);
            ++lines;
            ++k;
        }
        const std::uint64_t lost = Send(*stream, lines, pool);
        if (lost == 0 && target.file->getImmediateFlush()) {
            try {
                stream->flush(pool);
            } catch (...) {
            }
        }
        return lost;
    }

    static log4cxx::helpers::OutputStreamPtr StreamOf(const log4cxx::FileAppender& file)
    {
        auto writer = std::dynamic_pointer_cast<log4cxx::helpers::OutputStreamWriter>(file.getWriter());
        return writer ? writer->getOutputStreamPtr() : nullptr;
    }

    // Writes the block in one write; answers the lines lost (all of the
    // block's when the write fails).
    std::uint64_t Send(log4cxx::helpers::OutputStream& stream, std::uint64_t lines, log4cxx::helpers::Pool& pool)
    {
        if (m_block.empty())
            return 0;
        try {
            log4cxx::helpers::ByteBuffer bytes(m_block.data(), m_block.size());
            stream.write(bytes, pool);
        } catch (...) {
            m_block.clear();
            return lines;
        }
        m_block.clear();
        return 0;
    }

    struct Pattern {
        log4cxx::LogString text;
        std::optional<PatternLine> line;
    };

    std::vector<Target> m_targets;
    // Kept while a plan's targets point at them; forgotten between batches
    // when a reconfiguration left many.
    std::vector<std::unique_ptr<Pattern>> m_patterns;
    const log4cxx::LogString m_level = log4cxx::Level::getInfo()->toString();
    std::vector<Planned> m_plans;
    std::size_t m_plan = 0;
    std::vector<Pending> m_pending;
    std::string m_block = [] {
        std::string block;
        block.reserve(BlockBytes * 2);
        return block;
    }();
    // A long line's text where its slots wrap around the queue's end.
    std::string m_scratch;
};

// The run of lines to one logger being written: its block writes stay open
// from one batch of the writer to the next while the line queued next goes
// on with the run.
struct OpenRun {
    log4cxx::Logger* logger = nullptr;
    std::unique_ptr<BlockWrites> blocks;
};

// Writes the lines in slots [first, first + n) of the ring (whole lines),
// each run of lines to one logger in blocks. next is the logger of the line queued after them (null
// when none is queued yet): a run that it goes on with stays open.
template <class Ring>
void WriteRuns(const Ring& ring, std::size_t first, std::size_t n, std::size_t capacity, std::string& text,
               std::string& scratch, OpenRun& open, StraightWrites& straight, const log4cxx::Logger* next)
{
    auto slotsAt = [&](std::size_t i) { return SlotsOf(ring[(first + i) % capacity].length); };
    straight.BeginBatch();
    for (std::size_t i = 0; i < n;) {
        log4cxx::Logger* logger = ring[(first + i) % capacity].logger;
        std::size_t end = i + slotsAt(i);
        while (end < n && ring[(first + end) % capacity].logger == logger)
            end += slotsAt(end);
        bool planned = false;
        try {
            planned = straight.Plan(logger);
        } catch (...) {
        }
        if (planned) {
            open.blocks.reset();
            open.logger = nullptr;
            straight.Write(ring, first, i, end, capacity);
            i = end;
            continue;
        }
        // The lines formatted for the files go before any the library writes.
        straight.FlushAll(ring, capacity);
        const bool goesOn = end == n && next == logger;
        if (open.logger != logger) {
            open.blocks.reset();
            open.logger = logger;
            if (end - i > slotsAt(i) || goesOn) {
                try {
                    open.blocks = std::make_unique<BlockWrites>(logger);
                } catch (...) {
                    // Written line by line.
                }
            }
        }
        for (; i < end; i += slotsAt(i)) {
            if (i + slotsAt(i) == end && !goesOn && open.blocks)
                open.blocks->FlushWithNextLine();
            text.assign(TextAt(ring, (first + i) % capacity, capacity, scratch));
            try {
                logger->forcedLog(log4cxx::Level::getInfo(), text);
            } catch (...) {
                // A failing appender loses this line, never the writer.
            }
        }
        if (!goesOn) {
            open.blocks.reset();
            open.logger = nullptr;
        }
    }
    straight.FlushAll(ring, capacity);
}

// The queue is a ring whose indices the lock guards. A producer fills the
// slot after the last queued line while it holds the lock; the writer reads
// the queued lines in their slots without the lock (no producer writes a
// slot before the writer has handed it back) and hands them back under the
// lock. So either side holds the lock only for a slot's copy or a few
// indices, and a producer in a burst is seldom put to sleep by the writer.
class Writer {
public:
    // Queues the lines in slots [0, n) of lines in their order, waiting for
    // room when the queue is full; once the writer has stopped they are
    // logged at once.
    void Queue(const Line* lines, std::size_t n)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // Room for them all (the usual case): copied in one piece, or two
        // where they wrap around the ring's end.
        if (m_running && m_count + n <= Capacity) {
            const std::size_t at = (m_first + m_count) % Capacity;
            const std::size_t first = std::min(n, Capacity - at);
            std::memcpy(static_cast<void*>(&m_ring[at]), lines, first * sizeof(Line));
            if (first < n)
                std::memcpy(static_cast<void*>(&m_ring[0]), lines + first, (n - first) * sizeof(Line));
            Queued(n);
            Wake();
            return;
        }
        for (std::size_t i = 0; i < n;) {
            const std::size_t slots = SlotsOf(lines[i].length);
            if (!Room(hold, slots)) {
                hold.unlock();
                for (; i < n; i += SlotsOf(lines[i].length))
                    WriteNow(lines[i].logger, std::string_view(TextStart(&lines[i]), lines[i].length));
                return;
            }
            for (std::size_t k = 0; k < slots; ++k)
                m_ring[(m_first + m_count + k) % Capacity] = lines[i + k];
            Queued(slots);
            i += slots;
        }
        Wake();
    }

    // Queues one line of any length up to MaxLine, as Queue does.
    void QueueText(log4cxx::Logger* logger, const char* text, std::size_t length)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        const std::size_t slots = SlotsOf(length);
        if (!Room(hold, slots)) {
            hold.unlock();
            WriteNow(logger, std::string_view(text, length));
            return;
        }
        Fill([this](std::size_t k) -> Line& { return m_ring[(m_first + m_count + k) % Capacity]; }, logger, text,
             length);
        Queued(slots);
        Wake();
    }

    static void WriteNow(log4cxx::Logger* logger, std::string_view text)
    {
        logger->forcedLog(log4cxx::Level::getInfo(), std::string(text));
    }

    void Start()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_running || m_thread.joinable())
            return;
        // Default-initialised (no zeroing): a page is made resident only
        // when a line first reaches it.
        if (!m_ring)
            m_ring.reset(new Line[Capacity]);
        m_running = true;
        m_wrote = false;
        m_thread = std::thread([this] { Run(); });
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stopping = true;
            m_idle = false;
            m_work.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard<std::mutex> hold(m_lock);
        // Lines queued after the writer's last look are written here, before
        // any line that is logged at once from now on.
        std::string scratch;
        while (m_count > 0) {
            const Line& line = m_ring[m_first];
            const std::size_t slots = SlotsOf(line.length);
            try {
                WriteNow(line.logger, TextAt(m_ring, m_first, Capacity, scratch));
            } catch (...) {
            }
            m_count -= slots;
            m_first = (m_first + slots) % Capacity;
        }
        m_running = false;
        m_stopping = false;
        m_room.notify_all();
    }

    std::chrono::milliseconds SetReleaseDelay(std::chrono::milliseconds delay)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::swap(m_releaseDelay, delay);
        m_work.notify_all();
        return delay;
    }

    ReleaseClock SetReleaseClock(ReleaseClock clock)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::swap(m_clock, clock);
        m_work.notify_all();
        return clock;
    }

    bool Idle()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_running && m_idle && m_count == 0;
    }

    bool ReleaseIfDue()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_count == 0 && ReleaseDue();
    }

    // The queue's whole pages that are resident now (none before the
    // writer first started).
    std::size_t ResidentBytes()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_ring)
            return 0;
        const Pages pages = WholePages(0, Capacity);
        if (pages.length == 0)
            return 0;
        std::vector<unsigned char> resident(pages.length / pages.size);
        if (mincore(pages.first, pages.length, resident.data()) != 0)
            return 0;
        return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(),
                                                      [](unsigned char r) { return (r & 1) != 0; })) *
               pages.size;
    }

private:
    // Under the lock: waits until the queue has room for a line of slots
    // slots; false when the writer does not run (the line is logged at once).
    bool Room(std::unique_lock<std::mutex>& hold, std::size_t slots)
    {
        if (m_running && m_count + slots > Capacity)
            m_room.wait(hold, [this, slots] { return m_count + slots <= Capacity || !m_running; });
        return m_running;
    }

    // Under the lock: a line of slots slots was written after the last one.
    void Queued(std::size_t slots)
    {
        m_count += slots;
        m_deepest = std::max(m_deepest, std::min(m_first + m_count, Capacity));
    }

    // Under the lock. Only lines that find the writer asleep with the queue
    // empty wake it, and those that fill the queue to three quarters while
    // it waits a Pace: it takes every line that waits before it sleeps
    // again.
    void Wake()
    {
        if (m_idle && m_count > 0) {
            m_idle = false;
            m_work.notify_one();
        } else if (m_pacing && m_count >= Urgent) {
            m_pacing = false;
            m_work.notify_one();
        }
    }

    // The whole pages that slots [from, to) of the queue cover.
    struct Pages {
        void* first = nullptr;
        std::size_t length = 0;
        std::size_t size = 0;  // of one page
    };
    Pages WholePages(std::size_t from, std::size_t to) const
    {
        Pages pages;
        pages.size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const auto begin = reinterpret_cast<std::uintptr_t>(&m_ring[0] + from);
        const auto end = reinterpret_cast<std::uintptr_t>(&m_ring[0] + to);
        const std::uintptr_t first = (begin + pages.size - 1) / pages.size * pages.size;
        const std::uintptr_t last = end / pages.size * pages.size;
        if (last > first) {
            pages.first = reinterpret_cast<void*>(first);
            pages.length = last - first;
        }
        return pages;
    }

    void Run()
    {
        // The lowest priority of the process's threads: a burst of lines
        // never takes a processor from the protocols it logs for; it is
        // written when they wait (a producer that finds the queue full waits
        // too, so the writer always gets on).
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        std::string text;
        text.reserve(MaxText);
        std::string scratch;
        OpenRun open;
        StraightWrites straight;
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            if (m_count == 0) {
                if (m_stopping)
                    return;
                // Lines came since the writer last looked: more may follow,
                // and it looks again after a Pace without being woken.
                if (m_wrote) {
                    m_wrote = false;
                    WaitAPace(hold);
                    continue;
                }
                WaitForLines(hold);
                if (m_count == 0)
                    continue;
                WaitAPace(hold);
                continue;
            }
            m_wrote = true;
            const std::size_t first = m_first;
            // Whole lines, about a batch's slots.
            std::size_t n = 0;
            while (n < std::min(m_count, Batch))
                n += SlotsOf(m_ring[(first + n) % Capacity].length);
            // The slot after the batch was filled under the lock, and no
            // producer writes it again before the writer hands it back.
            const log4cxx::Logger* next = m_count > n ? m_ring[(first + n) % Capacity].logger : nullptr;
            hold.unlock();
            WriteRuns(m_ring, first, n, Capacity, text, scratch, open, straight, next);
            hold.lock();
            // A producer may wait for room for a line of up to a longest
            // line's slots.
            const bool wasFull = m_count + SlotsOf(MaxLine) > Capacity;
            m_first = (m_first + n) % Capacity;
            m_count -= n;
            // Empty: no slot is the writer's, so the next line may take
            // the first slot again; the pages a burst took beyond the kept
            // slots go back to the system once the queue stays empty.
            if (m_count == 0) {
                m_first = 0;
                m_releaseTo = std::max(m_releaseTo, m_deepest);
                m_deepest = 0;
                m_emptiedAt = Now();
            }
            if (wasFull)
                m_room.notify_all();
        }
    }

    // Sleeps until a line comes or the writer is stopped. Pages a burst
    // took beyond the kept slots go back to the system once no line has
    // come for the release delay (under the lock: no producer writes a
    // slot meanwhile).
    void WaitForLines(std::unique_lock<std::mutex>& hold)
    {
        while (m_count == 0 && !m_stopping) {
            m_idle = true;
            if (ReleaseDue())
                continue;
            // A test's clock is looked at when the test asks (ReleaseIfDue).
            if (m_releaseTo > KeptLines && m_clock == nullptr)
                m_work.wait_until(hold, m_emptiedAt + m_releaseDelay);
            else
                m_work.wait(hold);
        }
        m_idle = false;
    }

    // Under the lock, with the queue empty: gives back the pages a burst took
    // beyond the kept slots once the release delay has passed since the
    // queue emptied; answers whether it did.
    bool ReleaseDue()
    {
        if (m_releaseTo <= KeptLines || Now() < m_emptiedAt + m_releaseDelay)
            return false;
        ReleaseSlots(KeptLines, m_releaseTo);
        m_releaseTo = 0;
        return true;
    }

    std::chrono::steady_clock::time_point Now() const
    {
        return m_clock != nullptr ? m_clock() : std::chrono::steady_clock::now();
    }

    // The lines of a Pace are written together: the writer wakes once a
    // Pace while lines keep coming, however many steps log them, and its
    // work runs after theirs on a processor it may share (its priority is
    // the lowest). It waits no longer once the queue is three quarters full
    // (an interrogation of 10,000 objects fits below that), so a producer
    // seldom waits for room because of it, nor once it is stopped.
    void WaitAPace(std::unique_lock<std::mutex>& hold)
    {
        const auto until = std::chrono::steady_clock::now() + Pace;
        m_pacing = true;
        m_work.wait_until(hold, until, [this] { return m_stopping || m_count >= Urgent; });
        m_pacing = false;
    }

    // Gives back the whole pages of slots [from, to); their lines are
    // written, and a slot's page comes back zeroed when a line next
    // reaches it.
    void ReleaseSlots(std::size_t from, std::size_t to)
    {
        const Pages pages = WholePages(from, to);
        if (pages.length != 0)
            madvise(pages.first, pages.length, MADV_DONTNEED);
    }

    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_room;
    std::unique_ptr<Line[]> m_ring;
    // One past the deepest slot a line took since the queue last emptied.
    std::size_t m_deepest = 0;
    // One past the deepest slot whose page has not gone back since, and
    // when the queue last emptied.
    std::size_t m_releaseTo = 0;
    std::chrono::steady_clock::time_point m_emptiedAt;
    std::chrono::milliseconds m_releaseDelay = DefaultReleaseDelay;
    // The clock the release delay is measured on: the steady clock unless
    // a test set one.
    ReleaseClock m_clock = nullptr;
    std::size_t m_first = 0;
    std::size_t m_count = 0;
    bool m_running = false;
    bool m_stopping = false;
    // The writer waits for work (set and cleared under the lock).
    bool m_idle = false;
    // The writer waits a Pace; and it wrote lines since it last waited.
    bool m_pacing = false;
    bool m_wrote = false;
    std::thread m_thread;
};

Writer& TheWriter()
{
    // Never destroyed: a line logged during the exit finds it whole.
    static Writer* writer = new Writer;
    return *writer;
}

// The lines a thread logs while a Batch lives on it, queued together.
constexpr std::size_t BatchLines = 64;
thread_local Line t_pending[BatchLines];
thread_local std::size_t t_pendingCount = 0;
thread_local int t_batchDepth = 0;

void QueuePending()
{
    if (t_pendingCount == 0)
        return;
    const std::size_t n = t_pendingCount;
    t_pendingCount = 0;
    TheWriter().Queue(t_pending, n);
}

} // namespace

namespace {

void Put(log4cxx::Logger* logger, const char* text, std::size_t length)
{
    const std::size_t slots = SlotsOf(length);
    if (t_batchDepth == 0 || slots > BatchLines) {
        // The batch's lines before this one go first.
        QueuePending();
        TheWriter().QueueText(logger, text, length);
        return;
    }
    if (t_pendingCount + slots > BatchLines)
        QueuePending();
    Fill([](std::size_t k) -> Line& { return t_pending[t_pendingCount + k]; }, logger, text, length);
    t_pendingCount += slots;
    if (t_pendingCount == BatchLines)
        QueuePending();
}

} // namespace

void Info(const log4cxx::LoggerPtr& logger, const char* text, std::size_t length)
{
    Put(logger.get(), text, std::min(length, MaxText));
}

void InfoLine(const log4cxx::LoggerPtr& logger, std::string_view text)
{
    if (text.size() > MaxLine) {
        // Too long for the queue: logged at once, whole.
        logger->forcedLog(log4cxx::Level::getInfo(), std::string(text));
        return;
    }
    Put(logger.get(), text.data(), text.size());
}

void InfoLineInOrder(const log4cxx::LoggerPtr& logger, std::string_view text)
{
    // The thread's batch goes first: its lines came before this one.
    QueuePending();
    if (text.size() > MaxLine) {
        logger->forcedLog(log4cxx::Level::getInfo(), std::string(text));
        return;
    }
    TheWriter().QueueText(logger.get(), text.data(), text.size());
}

Batch::Batch() { ++t_batchDepth; }

Batch::~Batch()
{
    if (--t_batchDepth == 0)
        QueuePending();
}

void Start() { TheWriter().Start(); }

void Stop() { TheWriter().Stop(); }

std::size_t ResidentQueueBytes() { return TheWriter().ResidentBytes(); }

std::chrono::milliseconds SetReleaseDelay(std::chrono::milliseconds delay)
{
    return TheWriter().SetReleaseDelay(delay);
}

ReleaseClock SetReleaseClock(ReleaseClock clock) { return TheWriter().SetReleaseClock(clock); }

bool WriterIdle() { return TheWriter().Idle(); }

bool ReleaseIfDue() { return TheWriter().ReleaseIfDue(); }

} // namespace Gateway::Object::DeferredLog
