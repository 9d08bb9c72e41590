#pragma once
// The protocol of the virtual device (protocol type 255): it owns virtual
// digital and analog inputs of the database and lets output commands set
// them. A DO command sets a virtual DI (which may fall back to a fixed value
// after a delay), an AO command a virtual AI. The values the DIs were given
// are saved in "virtual-objects.xml" in the data directory (10 s after a
// change, and when the protocol ends) and restored when the protocol is
// created, so they survive restarts. The protocol also runs
// the board's LED-clearing commands. It reads and writes no port.
//
// Threads: Process runs in the channel's polling step; Serialize, the save
// task, on a pool thread, possibly at the same time. m_lock guards the DI
// values and the changed flag between them; m_saveLock keeps the task's save
// and the one at the end apart.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Channel2Protocol.h"
#include "system/time/Timer.h"

namespace boost::system {
class error_code;
}

namespace Gateway {
class ErrTaskIo;
}

class VirtualDeviceObjectSetup;

class VirtualProtocol : public Channel2Protocol {
public:
    // One virtual input: what the setup gives, with the value last given to
    // the DI (65535: none yet).
    struct Entry {
        uint32_t value = NoValue;
        uint32_t objectIndex = 0;
        uint32_t commandIndex = 0;
        bool fallbackEnabled = false;
        uint32_t fallbackTimeMs = 2000;
        uint32_t fallbackValue = 0;
    };

    // A pending fall back of a DI to its fixed value.
    struct Fallback {
        Fallback(const Entry& e) : entry(e), timer(e.fallbackTimeMs) {}
        Entry entry;
        libcpp::Timer timer;
    };

    static constexpr uint32_t NoValue = 0xFFFF;
    static constexpr uint32_t SaveDelaySeconds = 10;
    static constexpr const char* FileName = "virtual-objects.xml";

    // zeroAll: store 0 into every virtual input before the saved values are
    // loaded (the factory passes false).
    VirtualProtocol(CChannel* channel, CSetupProtocol* setup, bool zeroAll, const SetupNode& deviceNode);
    ~VirtualProtocol() override;

    uint32_t GetProtocolKind() const override { return KIND_VIRTUAL; }
    // At most one DO and one AO command, then the due fallbacks; always 1.
    ProcessReturnValue Process() override;
    // Due at once while commands wait in the database, else when the first
    // fallback's time runs out, else at the next command (which asks for a
    // step).
    std::chrono::milliseconds NextDeadline() override;
    // The save task's handler: writes the DI values when a command changed one.
    void Serialize(const boost::system::error_code& ec);

    // The saved file: "virtual-objects.xml" in the data directory.
    static std::string FilePath();

    const std::vector<Entry>& DigitalEntries() const { return m_digital; }
    std::size_t PendingFallbacks() const { return m_fallbacks.size(); }

private:
    void loadSavedValues();
    void handleDigitalCommand();
    void handleAnalogCommand();
    void applyDueFallbacks();
    void noteChange(Entry& entry, uint8_t value);
    // The document of every DI with a value; clears the changed flag.
    std::string buildDocument();
    // Writes the DI values when a command changed one since the last save;
    // false when the write failed (the change stays pending).
    bool saveChanges();

    std::vector<Entry> m_digital;
    std::vector<Entry> m_analog;
    std::deque<std::unique_ptr<Fallback>> m_fallbacks;
    std::unique_ptr<Gateway::ErrTaskIo> m_saveTask;
    std::mutex m_lock;
    std::mutex m_saveLock;
    bool m_changed = false;
};
