#pragma once
// One side of a pair at run time: its own thread keeps the pair link (and
// the station path, where the plant gives it) to the partner, exchanges the
// plant checksum and then the heartbeats (Report), probes the witness, and
// steps the state machine (PairState) on every wake-up. It sleeps until
// something arrives (a frame, a connection, the witness's answer, an order,
// a new record of the journal) or its next deadline (a heartbeat, a path's
// silence, the state machine's next judgement), at most a heartbeat. Side b listens on its
// addresses and admits only the partner's address of each path; side a
// connects, once a heartbeat while a path is down. A path silent for dead-ms
// is closed and made again.
//
// What the gateway does as the active side asks IsActive(), which answers
// the state machine's lease at the time of asking.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pair/PairSettings.h"
#include "pair/PairState.h"
#include "pair/Replication.h"

namespace Gateway::Pair {

struct PairHooks {
    // The side's own faults (Fault bits), asked every step; none: no fault.
    // A change is announced with PairService::FaultsChanged.
    std::function<uint8_t()> faults;
    // Called (on the pair thread) when the role changes.
    std::function<void(Role role, const std::string& reason)> roleChanged;
    // Called (on the pair thread) after every step, and once before the
    // thread starts, with the end of the lease (steady milliseconds; 0: not
    // active).
    std::function<void(uint64_t untilMs)> lease;
    // Called (on the pair thread) before each wait for the sockets: where a
    // frozen process (SIGSTOP) most likely stops, so that what the partner
    // did meanwhile (paths it made again) is taken by the wait that follows.
    // Tests hold it up here.
    std::function<void()> waiting;
    // Called (on the pair thread) each time its wait for the sockets has
    // ended, before the next round of judgements: where a loaded machine's
    // scheduler can hold the thread up. Tests hold it up here.
    std::function<void()> waited;
    // The steady clock the service reads, in milliseconds (any thread);
    // none: Gateway::System::SteadyMs. Tests step a clock of their own, so
    // that only the time they give passes between two judgements; the
    // leases the lease hook gets are then on that clock.
    std::function<uint64_t()> now;
};

class PairService {
public:
    // checksum: PlantChecksum of the setup the gateway runs and the pair
    // table.
    PairService(const PairSettings& settings, uint64_t checksum, PairHooks hooks = {});
    ~PairService();
    PairService(const PairService&) = delete;
    PairService& operator=(const PairService&) = delete;

    // Starts the thread. Throws std::runtime_error when a listening socket
    // cannot be made (the address is not this machine's, the port is taken).
    void Start();
    // Stops and joins the thread; closes every socket.
    void Stop();

    // The gateway is asked to stop: from now on this side's reports carry
    // the fault Stopping, so the voter never chooses it again (a standby
    // being stopped never claims). An active side that hears its partner
    // (and admits it), or one that has yielded and still hands its journal
    // over, hands its work over first: the voter at both sides chooses the
    // partner, which claims; this side yields and hands its journal over as
    // in any yield. `then` is called on the pair thread once the partner is
    // active, once it is heard no more or is being stopped too, or at the
    // bound (StopHandoverBoundMs); it is called at once, on the caller's
    // thread, where this side is not active or hears no partner it admits
    // (nothing to hand over). Answers whether a handover began. `then` must
    // not wait for the pair thread.
    bool HandOverBeforeStop(std::function<void()> then);
    // After this, a `then` not yet called is never called (what it would
    // act on is going away).
    void CancelStopHandover();
    // How long a stop waits for the partner to take the work over: the
    // journal handover's bound and 500 ms for the claim to come and for the
    // partner's report that it is active.
    uint32_t StopHandoverBoundMs() const;

    // The side's own faults (PairHooks::faults) have changed: the thread
    // steps at once, and the partner hears of them with that step's
    // reports, not at the next heartbeat. Any thread.
    void FaultsChanged();

    bool IsActive() const;
    Role GetRole() const;
    // Whether a partner's reports arrive on any path.
    bool PartnerHeard() const;
    // The faults (Fault bits) the partner's latest report gives, while a
    // partner this side admits is heard; none otherwise.
    std::optional<uint8_t> PartnerFaults() const;
    // An operator's order: force a side, or none to end the force.
    void Force(std::optional<Side> side);
    // An operator's order as a commander gives it (PairState::Order), with
    // one INFO line naming the commander; the refusal, or none when taken.
    std::optional<std::string> Order(bool force, std::optional<Side> side, const std::string& who);
    // Makes this service the one the gateway's roads give their orders to
    // (Gateway::System::SetPairOrders: the plant's force addresses and
    // centres), until it stops.
    void OpenOrderDesk();
    // The log the pair replicates (the event journal; null: none): while
    // this side is active, what the partner's log lacks is sent to it, and
    // the roads' marks when they change; while standby, the partner's
    // records are appended and its marks taken. Any time, any thread.
    void SetReplicationLog(std::shared_ptr<ReplicationLog> log);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The pair of the gateway, from the option conf.pair.path (empty: none; a
// file named that cannot be read stops the start). The gateway acts under
// its lease (Gateway::System::MayAct) from before the start on: standby
// until the pair has chosen this side. Reads the pair file and the setup file (conf.bin.path) for
// the checksum and starts the service; throws PairSettingsError or
// std::runtime_error for a pair that cannot run.
std::unique_ptr<PairService> StartConfiguredPair(const std::string& pairPath, const std::string& setupPath,
                                                 PairHooks hooks = {});

} // namespace Gateway::Pair
