#pragma once
// A timer task with a period on a drift-free schedule: each expiry is the
// previous expiry plus the period, so runs stay on the grid
// first expiry + k * period however long each run takes; a run that ends
// after the next expiry is followed by the next run at once, and runs never
// overlap. The grid is one of the monotonic clock: no step of the wall clock
// moves it, makes it catch up or makes it wait.
//
// The user's handler receives the task and the error code; a handler bound
// to fewer arguments (the task only, or nothing) is accepted too.
#include <atomic>
#include <type_traits>
#include <utility>

#include "system/tasks/ErrTaskIo.h"

namespace Gateway {

class PeriodicErrTask : public ErrTaskIo {
public:
    using Slot = std::function<void(PeriodicErrTask&, boost::system::error_code)>;

    // startNow arms the first run after firstDelay; with repeat every run
    // re-arms the task for the next period.
    template <class F>
    PeriodicErrTask(boost::asio::io_service& io, F&& handler, bool startNow, const Duration& firstDelay,
                    bool repeat, const Duration& period)
        : ErrTaskIo(io), m_period(period), m_repeat(repeat), m_slot(MakeSlot(std::forward<F>(handler)))
    {
        SetHandler([this](const boost::system::error_code& ec) { OnTimer(ec); });
        if (startNow)
            StartFromNow(firstDelay);
    }
    ~PeriodicErrTask() override;

    // Calls the handler, then with repeat re-arms for the next period (also
    // when the handler threw: the exception goes on to be logged).
    void OnTimer(const boost::system::error_code& ec);
    // expiry = expiry + period, then Arm().
    void Reschedule();

    const Duration& GetPeriod() const { return m_period; }
    void SetPeriod(const Duration& period) { m_period = period; }
    // The task then runs at most once more (its pending expiry).
    void ClearRepeat() { m_repeat.store(false); }

private:
    template <class F>
    static Slot MakeSlot(F&& f)
    {
        using Fn = std::decay_t<F>;
        if constexpr (std::is_invocable_v<Fn&, PeriodicErrTask&, boost::system::error_code>)
            return Slot(std::forward<F>(f));
        else if constexpr (std::is_invocable_v<Fn&, PeriodicErrTask&>)
            return [fn = Fn(std::forward<F>(f))](PeriodicErrTask& t, boost::system::error_code) mutable { fn(t); };
        else
            return [fn = Fn(std::forward<F>(f))](PeriodicErrTask&, boost::system::error_code) mutable { fn(); };
    }

    Duration m_period;
    std::atomic<bool> m_repeat;
    Slot m_slot;
};

} // namespace Gateway
