/*
 * Checks the exact lines an EventLogger writes to its owner's database logger and to the shared
 * events_csv logger. The fixture tests file object comments in a TestLogOwner, call its logger
 * with an operation, an object index and a value, and compare the captured lines in order with
 * literal text. The capture, the fake clock and log4cxx's process-wide logger levels are shared
 * state, so tests with several phases clear the capture between them and put back the levels they
 * change. The last test drives one logger from two threads that take strict turns, and checks that
 * deferred writing keeps the order of the events.
 */
#include "database/engine/EventLogger.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "EngineTestSupport.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "object/log/DeferredLog.h"

using kavex::test::LogCapture;
using kavex::test::TestLogOwner;

namespace {

using Database::DISCARD;
using Database::EVENT;
using Database::UPDATE;

struct Line {
    std::string logger, level, message;
    // Compares all three parts, so the right text at the wrong level or on the wrong logger still
    // fails a test.
    bool operator==(const Line& o) const { return logger == o.logger && level == o.level && message == o.message; }
};

// GoogleTest finds this through the argument's namespace and uses it to print mismatching vectors.
std::ostream& operator<<(std::ostream& out, const Line& l)
{
    // The brackets make trailing spaces visible in a failure, which matters for texts such as
    // "flags: NORM ".
    return out << l.logger << " " << l.level << " [" << l.message << "]";
}

// The lines of the protocol's database logger and of the events CSV, in order.
class EventLoggerTest : public ::testing::Test {
protected:
    EventLoggerTest() : master(true, "evlog.master.db"), slave(false, "evlog.slave.db")
    {
        // Index 4 is filed as a digital and as an analog input with different texts, so a lookup
        // that ignored the kind would print the wrong address. The slave's index 4 has a text of
        // its own for the same reason.
        master.Comment(4, EventLogger::KindDigitalInput, "M_DI4", "door");
        master.Comment(4, EventLogger::KindAnalogInput, "M_AI4", "level");
        master.Comment(7, EventLogger::KindCounterInput, "M_CN7", "energy");
        master.Comment(2, EventLogger::KindDigitalOutput, "M_DO2", "breaker");
        master.Comment(1, EventLogger::KindAnalogOutput, "M_AO1", "setpoint");
        slave.Comment(4, EventLogger::KindDigitalInput, "S_DI4", "door");
    }

    std::vector<Line> Lines() const
    {
        std::vector<Line> lines;
        // rfind with position 0 can match only at the start, so the second condition is a prefix
        // test: "evlog.master.db" and "evlog.slave.db" pass, and lines of unrelated loggers caught
        // by the root capture are dropped.
        for (const auto& l : capture.Lines())
            if (l.logger == "events_csv" || l.logger.rfind("evlog.", 0) == 0)
                lines.push_back({l.logger, l.level, l.message});
        return lines;
    }

    LogCapture capture;  // the root logger: both the "db" loggers and "events_csv"
    // An event without a time tag is written with the time it is stored:
    // 2026-01-01 00:00:00 UTC.
    kavex::test::FakeClock clock;
    // Declared after the capture and the clock, so both are in place while the owners are built
    // and are destroyed after them.
    TestLogOwner master, slave;
};

// Of the three operations only EVENT adds a CSV line, directly after its database line. EVENT is
// logged at INFO, UPDATE and DISCARD at DEBUG, and a repeated update of the same value is written
// again. Without flags the database line leaves that part out, while the CSV line keeps the empty
// column.
TEST_F(EventLoggerTest, MasterDigitalInputEventAndDiscard)
{
    Database::SDigitalInput on;
    on.value = 2;
    master.logger(UPDATE, 4, on);
    master.logger(EVENT, 4, on);
    master.logger(UPDATE, 4, on);
    master.logger(DISCARD, 4, on);
    const std::vector<Line> expected = {
        {"evlog.master.db", "DEBUG", "update DI addr: M_DI4 (door) value: 2"},
        {"evlog.master.db", "INFO", "event DI addr: M_DI4 (door) value: 2"},
        {"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;DI evt;value;2;flags;;addr;M_DI4;comment;door"},
        {"evlog.master.db", "DEBUG", "update DI addr: M_DI4 (door) value: 2"},
        {"evlog.master.db", "DEBUG", "discard DI addr: M_DI4 (door) value: 2"},
    };
    EXPECT_EQ(Lines(), expected);
}

TEST_F(EventLoggerTest, SlaveWritesNoCsv)
{
    Database::SDigitalInput on;
    on.value = 2;
    slave.logger(EVENT, 4, on);
    EXPECT_EQ(Lines(), (std::vector<Line>{{"evlog.slave.db", "INFO", "event DI addr: S_DI4 (door) value: 2"}}));
    // The events_csv logger is the same for both owners, so the missing CSV line comes from the
    // slave's own EventLogger and not from a level.
    EXPECT_TRUE(master.logger.isCsvEnabled());
    EXPECT_FALSE(slave.logger.isCsvEnabled());
}

// Six calls give four lines: unlike for a digital input, DISCARD writes nothing at all for an
// analog input or a counter.
TEST_F(EventLoggerTest, AnalogAndCounterInputsNeverWriteCsv)
{
    // 1.5 is exact in binary, so its printed form has no rounding digits. The same holds for 12.25
    // in the output test.
    Database::SAnalogInput ai(1.5f, true, false, false, false, false);
    Database::SCounterInput cn;
    cn.value = -12;
    master.logger(UPDATE, 4, ai);
    master.logger(EVENT, 4, ai);
    master.logger(DISCARD, 4, ai);
    master.logger(UPDATE, 7, cn);
    master.logger(EVENT, 7, cn);
    master.logger(DISCARD, 7, cn);
    const std::vector<Line> expected = {
        {"evlog.master.db", "DEBUG", "update AI addr: M_AI4 (level) value: 1.5 flags: NORM "},
        {"evlog.master.db", "INFO", "event AI addr: M_AI4 (level) value: 1.5 flags: NORM "},
        {"evlog.master.db", "DEBUG", "update CN addr: M_CN7 (energy) value: -12"},
        {"evlog.master.db", "INFO", "event CN addr: M_CN7 (energy) value: -12"},
    };
    EXPECT_EQ(Lines(), expected);
}

// Each of the four calls gives a pair, the database line and then the CSV line. Response texts end
// in a space ("exec done OK ") and command texts do not, and the CSV column carries that space
// too.
TEST_F(EventLoggerTest, OutputCommandsAndResponses)
{
    Database::SDigitalOutputCommand doCmd;
    doCmd.value = 1;
    doCmd.commandType = Database::CommandExecute;
    Database::SDigitalOutputResponse doResp;
    doResp.value = 1;
    doResp.responseType = Database::ResponseExecDoneOk;
    Database::SAnalogOutputCommand aoCmd;
    aoCmd.value = 12.25f;
    aoCmd.commandType = Database::CommandSelect;
    aoCmd.normalized = true;
    Database::SAnalogOutputResponse aoResp;
    aoResp.value = 12.25f;
    aoResp.responseType = Database::ResponseSelectNack;
    master.logger(EVENT, 2, doCmd);
    master.logger(EVENT, 2, doResp);
    master.logger(EVENT, 1, aoCmd);
    master.logger(EVENT, 1, aoResp);
    const std::vector<Line> expected = {
        {"evlog.master.db", "INFO", "event DO addr: M_DO2 (breaker) value: 1 flags: execute activation"},
        {"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;DO cmd;value;1;flags;execute activation;addr;M_DO2;comment;breaker"},
        {"evlog.master.db", "INFO", "event DO response addr: M_DO2 (breaker) value: 1 flags: exec done OK "},
        {"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;DO resp;value;1;flags;exec done OK ;addr;M_DO2;comment;breaker"},
        {"evlog.master.db", "INFO", "event AO addr: M_AO1 (setpoint) value: 12.25 flags: select NORM"},
        {"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;AO cmd;value;12.25;flags;select NORM;addr;M_AO1;comment;setpoint"},
        {"evlog.master.db", "INFO", "event AO response addr: M_AO1 (setpoint) value: 12.25 flags: select NACK "},
        {"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;AO resp;value;12.25;flags;select NACK ;addr;M_AO1;comment;setpoint"},
    };
    EXPECT_EQ(Lines(), expected);
}

// Acknowledgements appear only as DEBUG lines on the database logger, also for outputs, whose
// events do reach the CSV. A counter is called "CI" here but "CN" in its value lines.
TEST_F(EventLoggerTest, Acknowledgements)
{
    // Kind 5 has no type name, but an entry is filed under it, so the line is still written. The
    // empty name leaves two spaces in "ack  addr:".
    master.Comment(7, 5, "odd", "kind");
    master.logger.PrintAck(2, EventLogger::KindDigitalOutput);
    master.logger.PrintAck(7, EventLogger::KindCounterInput);
    master.logger.PrintAck(7, 5);
    const std::vector<Line> expected = {
        {"evlog.master.db", "DEBUG", "ack DO addr: M_DO2 (breaker) "},
        {"evlog.master.db", "DEBUG", "ack CI addr: M_CN7 (energy) "},
        {"evlog.master.db", "DEBUG", "ack  addr: odd (kind) "},
    };
    EXPECT_EQ(Lines(), expected);
    // Includes the first number after each named run, 3 and 102. Kind 102 has no name of its own
    // although digital output comments can be filed under it.
    const struct {
        uint32_t kind;
        const char* name;
    } names[] = {{0, "DI"}, {1, "AI"}, {2, "CI"}, {100, "DO"}, {101, "AO"}, {3, ""}, {102, ""}};
    for (const auto& n : names)
        EXPECT_EQ(EventLogger::objectTypeName(n.kind), n.name);
}

TEST_F(EventLoggerTest, ObjectsWithoutCommentWriteNothing)
{
    Database::SDigitalInput on;
    on.value = 2;
    master.logger(EVENT, 5, on);                          // no DI 5
    master.logger(EVENT, 4, Database::SDigitalOutputCommand());  // DO 4: no entry under 100
    // Index 4 has a digital and an analog entry but no counter entry, so the kind decides that
    // nothing is written.
    master.logger.PrintAck(4, EventLogger::KindCounterInput);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(EventLoggerTest, NoDatabaseLoggerStillWritesTheCsv)
{
    TestLogOwner owner(true, "evlog.unset.db");
    // Replaces the logger the TestLogOwner constructor set. A separate owner is used so that the
    // fixture's master keeps its own.
    owner.logger.setLogger(nullptr);
    owner.Comment(0, 0, "A", "c");
    Database::SDigitalInput on;
    on.value = 2;
    owner.logger(EVENT, 0, on);
    EXPECT_EQ(Lines(), (std::vector<Line>{{"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;DI evt;value;2;flags;;addr;A;comment;c"}}));
}

TEST_F(EventLoggerTest, TimeStampInTheGatewaysTimeZone)
{
    // UTC+2 with daylight saving (+1) from the last Sunday of March.
    master.zone.reset(new boost::local_time::posix_time_zone("EET+2EEST,M3.5.0/3,M10.5.0/4"));
    Database::SDigitalInput on;
    on.value = 2;
    on.invalid = true;
    // Taken as UTC. 28 April lies in daylight saving time, so 09:50:11.5 plus 2 hours plus 1 hour
    // gives the 12:50:11.5 expected in both lines.
    on.setTime(boost::posix_time::time_from_string("2016-04-28 09:50:11.500"));
    master.logger(EVENT, 4, on);
    const std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The database line prints the month as a name, "2016-Apr-28", while the CSV line uses digits
    // only.
    EXPECT_EQ(lines[0].message, "event DI addr: M_DI4 (door) value: 2 flags: INV  time: 2016-Apr-28 12:50:11.500000");
    EXPECT_EQ(lines[1].message,
              "event time;2016-04-28 12:50:11.500000;event;DI evt;value;2;flags;INV ;addr;M_DI4;comment;door");

    // An event without a time tag: the moment it is stored, in the zone.
    capture.Clear();
    // The argument counts microseconds, as the .123456 in the expected times shows. January has no
    // daylight saving, so midnight UTC becomes 02:00 in the zone.
    clock.Advance(123456);
    master.logger(EVENT, 4, Database::SDigitalInput());
    master.logger(EVENT, 2, Database::SDigitalOutputCommand());
    // Two events give two pairs, so the CSV lines sit at indexes 1 and 3. The assertion ends the
    // test before a short vector would be indexed out of range.
    ASSERT_EQ(Lines().size(), 4u);
    EXPECT_EQ(Lines()[1].message,
              "event time;2026-01-01 02:00:00.123456;event;DI evt;value;0;flags;;addr;M_DI4;comment;door");
    EXPECT_EQ(Lines()[3].message, "event time;2026-01-01 02:00:00.123456;event;DO cmd;value;0;flags;select "
                                  "activation;addr;M_DO2;comment;breaker");

    // Without a zone the local time is UTC.
    capture.Clear();
    // The clock is not set back, so the untagged event below still carries .123456, now at
    // 00:00:00.
    master.zone.reset();
    master.logger(EVENT, 4, on);
    master.logger(EVENT, 4, Database::SDigitalInput());
    ASSERT_EQ(Lines().size(), 4u);
    EXPECT_EQ(Lines()[1].message,
              "event time;2016-04-28 09:50:11.500000;event;DI evt;value;2;flags;INV ;addr;M_DI4;comment;door");
    EXPECT_EQ(Lines()[3].message,
              "event time;2026-01-01 00:00:00.123456;event;DI evt;value;0;flags;;addr;M_DI4;comment;door");
}

// The setup files a digital output's comment under the kind of its setup
// record, 100 or 102; both are found for commands, responses and their
// acknowledgements.
TEST_F(EventLoggerTest, DigitalOutputCommentsFiledUnderEitherKind)
{
    // Object 6 is filed under this kind alone, so every line below depends on the lookup trying
    // the second kind as well.
    master.Comment(6, EventLogger::KindDigitalOutput2, "M_DO6", "valve");
    Database::SDigitalOutputCommand select;
    select.value = 2;
    Database::SDigitalOutputResponse ok;
    ok.value = 2;
    master.logger(EVENT, 6, select);
    master.logger(EVENT, 6, ok);
    // Asked for with the other kind, the entry is still found, and the type is printed as "DO".
    master.logger.PrintAck(6, EventLogger::KindDigitalOutput);
    const std::vector<Line> expected = {
        {"evlog.master.db", "INFO", "event DO addr: M_DO6 (valve) value: 2 flags: select activation"},
        {"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;DO cmd;value;2;flags;select activation;addr;M_DO6;comment;valve"},
        {"evlog.master.db", "INFO", "event DO response addr: M_DO6 (valve) value: 2 flags: select OK "},
        {"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;DO resp;value;2;flags;select OK ;addr;M_DO6;comment;valve"},
        {"evlog.master.db", "DEBUG", "ack DO addr: M_DO6 (valve) "},
    };
    EXPECT_EQ(Lines(), expected);
    // Analog outputs and inputs keep their single kind.
    capture.Clear();
    // Object 3 has only this entry. An analog output command that fell back to it would write
    // lines here.
    master.Comment(3, EventLogger::KindDigitalOutput2, "X", "x");
    master.logger(EVENT, 3, Database::SAnalogOutputCommand());
    EXPECT_TRUE(Lines().empty());
}

// An address or comment with the separator, a quote or a line end is quoted
// (quotes doubled) so the columns stay in place; other texts stay as they are.
TEST_F(EventLoggerTest, CsvQuotesFieldsThatWouldShiftTheColumns)
{
    // Each field is quoted on its own: in the first case "1;2" gets quotes and door does not. For
    // say "hi" both inner quotes are doubled and one is added at each end, so the field ends in
    // three quotes. The last case shows that commas, apostrophes, backslashes, bars and tabs need
    // no quoting.
    const struct {
        const char* addr;
        const char* comment;
        const char* fields;  // the CSV line from ";addr;" on
    } cases[] = {
        {"1;2", "door", ";addr;\"1;2\";comment;door"},
        {"A", "say \"hi\"", ";addr;A;comment;\"say \"\"hi\"\"\""},
        {"A", "two\nlines", ";addr;A;comment;\"two\nlines\""},
        {"A", "cr\r", ";addr;A;comment;\"cr\r\""},
        {"", "", ";addr;;comment;"},
        {"a,b 'c' \\ |", "x\ty", ";addr;a,b 'c' \\ |;comment;x\ty"},
    };
    Database::SDigitalInput on;
    on.value = 2;
    for (const auto& c : cases) {
        capture.Clear();
        // Every pass files its texts under the same index and kind, so the expected lines also
        // rely on the newest entry replacing the one before.
        master.Comment(9, EventLogger::KindDigitalInput, c.addr, c.comment);
        master.logger(EVENT, 9, on);
        const std::vector<Line> lines = Lines();
        ASSERT_EQ(lines.size(), 2u) << c.addr;
        EXPECT_EQ(lines[1].message, std::string("event time;2026-01-01 00:00:00.000000;event;DI evt;value;2;flags;") + c.fields);
        // The database line is not a CSV line and keeps the texts as they are.
        EXPECT_EQ(lines[0].message, std::string("event DI addr: ") + c.addr + " (" + c.comment + ") value: 2");
    }
}

// Each kind of line follows its own logger's level: switching one off
// keeps the other.
TEST_F(EventLoggerTest, DatabaseAndCsvLinesFollowTheirOwnLevels)
{
    const log4cxx::LoggerPtr csv = log4cxx::Logger::getLogger("events_csv");
    const log4cxx::LoggerPtr db = log4cxx::Logger::getLogger("evlog.master.db");
    // getLevel gives the level set on the logger itself, which is null when it inherits. Saving
    // that value and setting it again restores inheritance too. Without this the change would
    // reach later tests, because loggers live as long as the process.
    const log4cxx::LevelPtr csvLevel = csv->getLevel(), dbLevel = db->getLevel();
    Database::SDigitalInput on;
    on.value = 2;

    csv->setLevel(log4cxx::Level::getOff());
    master.logger(EVENT, 4, on);
    master.logger(EVENT, 2, Database::SDigitalOutputCommand());
    const std::vector<Line> dbOnly = {
        {"evlog.master.db", "INFO", "event DI addr: M_DI4 (door) value: 2"},
        {"evlog.master.db", "INFO", "event DO addr: M_DO2 (breaker) value: 0 flags: select activation"},
    };
    EXPECT_EQ(Lines(), dbOnly);

    capture.Clear();
    csv->setLevel(csvLevel);
    // INFO drops the DEBUG lines of the update and the acknowledgement but keeps the event.
    // Neither dropped call would write to the CSV in any case.
    db->setLevel(log4cxx::Level::getInfo());
    master.logger(UPDATE, 4, on);
    master.logger(EVENT, 4, on);
    master.logger.PrintAck(4, EventLogger::KindDigitalInput);
    const std::vector<Line> noDebug = {
        {"evlog.master.db", "INFO", "event DI addr: M_DI4 (door) value: 2"},
        {"events_csv", "INFO", "event time;2026-01-01 00:00:00.000000;event;DI evt;value;2;flags;;addr;M_DI4;comment;door"},
    };
    EXPECT_EQ(Lines(), noDebug);

    capture.Clear();
    db->setLevel(log4cxx::Level::getOff());
    master.logger(EVENT, 4, on);
    EXPECT_EQ(Lines(), (std::vector<Line>{{"events_csv", "INFO",
                                            "event time;2026-01-01 00:00:00.000000;event;DI evt;value;2;flags;;addr;M_DI4;comment;door"}}));
    db->setLevel(dbLevel);
}

// A database logger without a level of its own takes its parent's, also as
// the parent's level changes while the gateway runs: no line above it, the
// event's line at INFO, the update's line too at DEBUG, in order.
TEST_F(EventLoggerTest, DatabaseLinesFollowTheParentsLevelAsItChanges)
{
    const log4cxx::LoggerPtr db = log4cxx::Logger::getLogger("evlog.master.db");
    // log4cxx builds its hierarchy from the dots in the names, so "evlog.master" is the parent of
    // "evlog.master.db".
    const log4cxx::LoggerPtr parent = log4cxx::Logger::getLogger("evlog.master");
    const log4cxx::LevelPtr dbLevel = db->getLevel(), parentLevel = parent->getLevel();
    // With no level of its own, the logger takes that of its nearest ancestor that has one.
    db->setLevel(nullptr);
    Database::SAnalogInput a;
    a.value = 1.5f;
    const Line update{"evlog.master.db", "DEBUG", "update AI addr: M_AI4 (level) value: 1.5"};
    const Line event{"evlog.master.db", "INFO", "event AI addr: M_AI4 (level) value: 1.5"};
    struct Case {
        log4cxx::LevelPtr level;
        std::vector<Line> expected;
    };
    // The levels go up and down and come back to INFO and DEBUG, so a level remembered from an
    // earlier pass would fail. After OFF, for example, DEBUG must bring back both lines. Analog
    // inputs write no CSV, so only database lines are expected.
    const Case cases[] = {
        {log4cxx::Level::getWarn(), {}},
        {log4cxx::Level::getInfo(), {event}},
        {log4cxx::Level::getDebug(), {update, event}},
        {log4cxx::Level::getInfo(), {event}},
        {log4cxx::Level::getOff(), {}},
        {log4cxx::Level::getDebug(), {update, event}},
    };
    for (const Case& c : cases) {
        capture.Clear();
        parent->setLevel(c.level);
        master.logger(UPDATE, 4, a);
        master.logger(EVENT, 4, a);
        EXPECT_EQ(Lines(), c.expected) << c.level->toString();
    }
    parent->setLevel(parentLevel);
    db->setLevel(dbLevel);
}

} // namespace

namespace event_order_test {

// Two channels' steps log events of one file in turns, each holding its
// step's batch of deferred lines all along (as a step does): every CSV and
// database line comes out in the order the events were logged (under the
// database's lock, in event order), with the deferred-log writer stopped and
// running. A line held back in one thread's batch while the other's went
// ahead would put a command's confirmation before its execute.
TEST(EventLoggerOrder, LinesOfInterleavedStepsKeepTheEventsOrder)
{
    kavex::test::FakeClock clock;
    TestLogOwner master(true, "evlog.order.db");
    constexpr uint32_t kEvents = 300;
    for (uint32_t i = 0; i < kEvents; ++i)
        master.Comment(i, EventLogger::KindDigitalOutput, "DO" + std::to_string(i), "c");
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "writer running" : "writer stopped");
        // A new capture for each run, so that each run counts its own 300 lines.
        LogCapture capture;
        if (writer)
            Gateway::Object::DeferredLog::Start();
        std::mutex lock;
        std::condition_variable turn;
        // Index of the event whose turn it is. It is read and raised only under the lock while the
        // threads run.
        uint32_t next = 0;
        // Parity 0 logs events 0, 2, 4 and so on, parity 1 logs 1, 3, 5, so each event comes from
        // the other thread than the one before.
        auto step = [&](uint32_t parity) {
            // Declared outside the loop so that it spans all the thread's turns. One batch per
            // turn would end before the other thread logs and would not test the interleaving.
            Gateway::Object::DeferredLog::Batch lines;
            for (uint32_t k = parity; k < kEvents; k += 2) {
                std::unique_lock<std::mutex> hold(lock);
                // The predicate covers spurious wake-ups and a notification sent before this
                // thread began to wait.
                turn.wait(hold, [&] { return next == k; });
                Database::SDigitalOutputResponse response;
                response.value = 1;
                // Events 0 and 1 are ExecOk, 2 and 3 ExecDoneOk, and so on, so each thread
                // alternates between the two responses.
                response.responseType = k % 4 < 2 ? Database::ResponseExecOk : Database::ResponseExecDoneOk;
                // Logged with the lock still held, so the calls happen exactly in the order of k,
                // which the checks below take as the true order.
                master.logger(EVENT, k, response);
                ++next;
                turn.notify_all();
            }
        };
        std::thread a(step, 0u), b(step, 1u);
        a.join();
        b.join();
        // Comes after both joins, when the batches have ended, and before the capture is read: the
        // counts below need every line to have arrived.
        if (writer)
            Gateway::Object::DeferredLog::Stop();
        std::vector<std::string> csv, db;
        for (const auto& l : capture.Lines()) {
            if (l.logger == "events_csv")
                csv.push_back(l.message);
            else if (l.logger == "evlog.order.db")
                db.push_back(l.message);
        }
        // Lost or doubled lines stop the test here, before the loop indexes both vectors up to
        // kEvents. The order is checked within each logger's lines, not between the two.
        ASSERT_EQ(csv.size(), kEvents);
        ASSERT_EQ(db.size(), kEvents);
        for (uint32_t k = 0; k < kEvents; ++k) {
            // The closing separator keeps DO1 from matching DO10. The space after the number does
            // the same for the database line.
            const std::string addr = ";addr;DO" + std::to_string(k) + ";";
            EXPECT_NE(csv[k].find(addr), std::string::npos) << "line " << k << ": " << csv[k];
            EXPECT_NE(db[k].find("addr: DO" + std::to_string(k) + " "), std::string::npos) << "line " << k << ": " << db[k];
        }
    }
}

} // namespace event_order_test
