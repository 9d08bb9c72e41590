#pragma once
// Timer tasks with a plain handler: VoidTaskIo calls a handler without
// arguments, ErrTaskIo one that takes the run's error code (always success:
// cancelled waits are dropped before the handler).
#include <functional>
#include <utility>

#include "system/tasks/TaskIoBase.h"

namespace Gateway {

class VoidTaskIo : public TaskIoBase {
public:
    using Handler = std::function<void()>;

    // An empty handler; calling it (a run before SetHandler) is logged as an error.
    explicit VoidTaskIo(boost::asio::io_service& io) : TaskIoBase(io) {}

    template <class F>
    void SetHandler(F&& handler) { m_handler = std::forward<F>(handler); }

    void Run(const boost::system::error_code&) override { m_handler(); }

private:
    Handler m_handler;
};

class ErrTaskIo : public TaskIoBase {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;

    // An empty handler, which the owner assigns later with SetHandler.
    explicit ErrTaskIo(boost::asio::io_service& io) : TaskIoBase(io) {}
    ErrTaskIo(boost::asio::io_service& io, Handler handler) : TaskIoBase(io), m_handler(std::move(handler)) {}
    // Any callable taking the error code.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Handler>>>
    ErrTaskIo(boost::asio::io_service& io, F&& handler) : TaskIoBase(io), m_handler(std::forward<F>(handler)) {}

    template <class F>
    void SetHandler(F&& handler) { m_handler = std::forward<F>(handler); }

    void Run(const boost::system::error_code& ec) override { m_handler(ec); }

private:
    Handler m_handler;
};

} // namespace Gateway
