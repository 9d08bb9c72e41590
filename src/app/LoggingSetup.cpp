#include "app/LoggingSetup.h"

#include <filesystem>
#include <iostream>
#include <sstream>

#include <boost/io/quoted.hpp>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/helpers/exception.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/xml/domconfigurator.h>

#include "app/JournalLayout.h"
#include "object/log/LogWriteGuard.h"

namespace Gateway::App {

namespace {

namespace fs = std::filesystem;

// Whether any logger, the root included, writes anywhere.
bool AnyAppender()
{
    if (!log4cxx::Logger::getRootLogger()->getAllAppenders().empty())
        return true;
    for (const log4cxx::LoggerPtr& logger : log4cxx::LogManager::getCurrentLoggers())
        if (!logger->getAllAppenders().empty())
            return true;
    return false;
}

} // namespace

std::optional<std::string> ConfigureLogging(const std::string& path)
{
    // Before any appender exists: every one the configuration attaches, now
    // and at each re-read, loses what it cannot write instead of throwing.
    Gateway::Object::LogWriteGuard::Install();
    // A configuration may name the journal's layout (a gateway run by
    // systemd logs to standard error, one priority per line).
    RegisterJournalLayout();
    std::error_code error;
    if (!fs::exists(path, error)) {
        log4cxx::BasicConfigurator::configure();
        return std::nullopt;
    }
    if (fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error) {
        try {
            log4cxx::xml::DOMConfigurator::configureAndWatch(path, LogConfigWatchMs);
        } catch (const log4cxx::helpers::Exception& e) {
            std::cout << e.what() << std::endl;
        }
        if (AnyAppender())
            return std::nullopt;
    }
    log4cxx::BasicConfigurator::configure();
    std::ostringstream warning;
    warning << "Logging configuration " << boost::io::quoted(path, '&')
            << " could not be loaded; logging to the console";
    return warning.str();
}

} // namespace Gateway::App
