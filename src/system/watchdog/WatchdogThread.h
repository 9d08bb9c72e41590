#pragma once
// The watchdog supervisor: keeps the hardware watchdog kicked for as long as
// every software dog registered with it is kicked in time, and reboots the
// system when one is not. A component asks for a dog with Create, kicks the
// handle on every pass of its work and gives the dog back by destroying the
// handle. The supervisor must outlive every handle it gave out.
//
// Locks: Create, Delete and the check hold the list lock; a record's check
// holds the record's lock; a kick takes only the timer's own lock. Order: list
// lock, record lock, timer lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "object/model/LoggerFwd.h"
#include "system/lock/Lock.h"
#include "system/thread/Thread.h"
#include "system/time/Timer.h"
#include "system/watchdog/Watchdog.h"

namespace libcpp {

class WatchdogThread : public Thread {
public:
    // A listed software dog with the comment that names it in the log.
    class DogWithComment : public Gateway::System::Watchdog {
    public:
        DogWithComment(std::unique_ptr<Gateway::System::Watchdog> dog, const std::string& comment);
        void Kick() override { m_dog->Kick(); }
        bool IsOk() const override;
        const std::string& GetComment() const { return m_comment; }

    private:
        mutable Lock m_lock;
        std::unique_ptr<Gateway::System::Watchdog> m_dog;
        std::string m_comment;
    };

    // The handle a caller of Create holds; destroying it removes the dog.
    class WatchdogNode : public Gateway::System::Watchdog {
    public:
        WatchdogNode(WatchdogThread* supervisor, DogWithComment* record)
            : m_supervisor(supervisor), m_record(record)
        {
        }
        ~WatchdogNode() override;
        void Kick() override { m_record->Kick(); }
        bool IsOk() const override { return m_record->IsOk(); }

    private:
        WatchdogThread* m_supervisor;
        DogWithComment* m_record;
    };

    // Takes over the hardware dog; logs "WatchdogThread". Not started.
    explicit WatchdogThread(std::unique_ptr<Gateway::System::Watchdog> hardwareDog);
    // Joins the thread if it runs, then destroys the dogs still listed and the
    // hardware dog.
    ~WatchdogThread() override;

    // Replaces the logger of every later message.
    void SetLogger(const log4cxx::LoggerPtr& logger);
    // A new software dog whose timeout starts now.
    std::unique_ptr<Gateway::System::Watchdog> Create(uint32_t timeoutMs, const std::string& comment);
    // Removes a record from the list and destroys it; a record that is not
    // listed is only logged.
    void Delete(Gateway::System::Watchdog* record);
    // True when every listed dog is OK; logs the first one that is not.
    bool IsSystemOk();
    // Flushes the file systems and reboots the machine through the power
    // seam, when the plant grants reboots (otherwise refused with a warning;
    // the hardware dog, no longer kicked, still resets the board). Only the
    // first call does so: once the reboot has been asked for, later calls
    // change nothing.
    void RebootSystem(const std::string& reason);

    // One supervision pass: check the dogs (reboot when one is late) and kick
    // the hardware dog once a second while all are OK. The thread body runs a
    // pass every second.
    void Supervise();

protected:
    void main() override;

private:
    log4cxx::LoggerPtr Logger() const;
    // A kick that did not reach the device: the tenth in a row reboots.
    void CountFailedKick(const std::string& reason);

    std::unique_ptr<Gateway::System::Watchdog> m_hardwareDog;
    Timer m_kickTimer;
    const uint32_t m_checkIntervalMs = 1000;
    std::deque<DogWithComment*> m_dogs;
    mutable Lock m_listLock;
    log4cxx::LoggerPtr m_logger;
    int32_t m_failedKicks = 0;
    std::atomic<bool> m_rebootRequested{false};
};

} // namespace libcpp
