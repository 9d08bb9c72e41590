#pragma once
// Keeps each input object of a master protocol honest about its own refresh.
// Whatever keeps the device's link alive (another read's answers, event
// reads, status answers), an object whose own read fails a number of times
// in a row is marked not topical (NT), and an object whose read the device
// refuses is marked invalid (IV); each keeps its value and flag until its
// next good read stores a fresh value with clear flags.
//
// Objects are named by kind and protocol object number, as the protocol's
// Add...Input operations name them. The marks go to the database at once;
// the protocol logs the changes this class answers.
//
// Runs on the protocol's polling step. An object's state is kept from its
// first failure on, so a steady state allocates nothing.
#include <cstdint>
#include <map>

class CProtocol;

class ObjectRefresh {
public:
    enum Kind : uint32_t { DigitalInput = 0, AnalogInput = 1, CounterInput = 2 };
    // What a call changed about the object's quality.
    enum Change { Unchanged, NowNotTopical, NowInvalid, NowGood };

    explicit ObjectRefresh(CProtocol& protocol) : m_protocol(protocol) {}

    // Failed reads in a row that make an object not topical; 0 (the
    // default) takes the protocol's timeout count.
    void SetLimit(uint32_t reads) { m_limit = reads; }
    uint32_t Limit() const;

    // The object's read failed (no answer, a garbled or foreign answer):
    // NowNotTopical when this failure reaches the limit.
    Change Failed(Kind kind, uint32_t number);
    // The device refused the object's read: NowInvalid when it was not
    // invalid yet.
    Change Refused(Kind kind, uint32_t number);
    // A good read: the failures are forgotten; NowGood when the object was
    // marked not topical or invalid. The caller stores the value.
    Change Good(Kind kind, uint32_t number);

    bool IsInvalid(Kind kind, uint32_t number) const;

    // Sets the flags on the object's present value in the database, for a
    // protocol that keeps no state of its own.
    static void Mark(CProtocol& protocol, Kind kind, uint32_t number, bool invalid, bool notTopical);

private:
    struct State {
        uint32_t failures = 0;
        bool notTopical = false;
        bool invalid = false;
    };
    static uint64_t Key(Kind kind, uint32_t number) { return (uint64_t(kind) << 32) | number; }
    const State* Find(Kind kind, uint32_t number) const;
    Change MarkNotTopical(Kind kind, uint32_t number, State& state);

    CProtocol& m_protocol;
    uint32_t m_limit = 0;
    std::map<uint64_t, State> m_states;
};
