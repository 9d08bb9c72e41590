#pragma once
// Logger accessors of the object model, and the naming of a component's
// logger below its owner's logger.
#include <string>

#include "object/model/LoggerFwd.h"

namespace Gateway::Object {

// The two accessors of the logger an object logs to.
class Logging {
public:
    virtual log4cxx::LoggerPtr& GetLogger() = 0;
    virtual const log4cxx::LoggerPtr& GetLogger() const = 0;

protected:
    // Never deleted through this interface.
    ~Logging() = default;
};

// The variant that keeps a logger of its own.
class Loggable : public Logging {
public:
    Loggable() = default;
    explicit Loggable(log4cxx::LoggerPtr logger) : m_logger(std::move(logger)) {}

    log4cxx::LoggerPtr& GetLogger() override { return m_logger; }
    const log4cxx::LoggerPtr& GetLogger() const override { return m_logger; }
    void SetLogger(const log4cxx::LoggerPtr& logger) { m_logger = logger; }

protected:
    ~Loggable() = default;

private:
    log4cxx::LoggerPtr m_logger;
};

// The logger named <parent's name>.<name>, created by the logging library when
// it does not exist yet. A null parent gives the logger named name.
log4cxx::LoggerPtr GetChildLogger(const log4cxx::LoggerPtr& parent, const std::string& name);

} // namespace Gateway::Object
