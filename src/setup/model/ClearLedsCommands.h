#pragma once
// The process-wide list of digital outputs (by database index) whose command
// clears the board's LEDs, and the one callback that does the clearing.
//
// The setup builder adds the outputs during configuration, the I/O
// co-processor link registers the callback, and the virtual-object protocol
// asks for an output and runs the callback from its own thread. Every
// operation is safe against the others on any thread: a callback that is
// replaced while it runs is deleted only after that run has returned.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "setup/model/Functor.h"

class ClearLedsCommands {
public:
    ClearLedsCommands() = default;
    ClearLedsCommands(const ClearLedsCommands&) = delete;
    ClearLedsCommands& operator=(const ClearLedsCommands&) = delete;

    // Appends the output; duplicates are kept.
    void add(uint32_t doIndex);
    bool contains(uint32_t doIndex) const;
    // Empties the list (the callback stays); used when the setup model is
    // built again, since the indexes belonged to the old objects.
    void clear();

    // Replaces the callback by one that calls (object->*method)(); the
    // previous callback is deleted once no call of it is running.
    template <class T>
    void setCallback(T* object, void (T::*method)())
    {
        setCallback(std::make_shared<libcpp::SpecFunctor<T>>(object, method));
    }
    void setCallback(std::shared_ptr<libcpp::Functor> callback);

    // Runs the callback when one is set. The call itself runs outside the
    // list's lock, so the callback may use this object.
    void invokeCallback();

private:
    mutable std::mutex m_mutex;
    std::deque<uint32_t> m_doIndexes;
    std::shared_ptr<libcpp::Functor> m_callback;
};

// The single instance, made on first use and destroyed at program exit.
ClearLedsCommands& getClearLedsCommands();
