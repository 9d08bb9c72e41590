// kavex-gw: start-up of the gateway program.
//
// Start-up so far: the program options are read from the command line and the
// two option files, logging is configured, the files in use are logged. The
// gateway core is not part of this build yet, so the program then stops.
//
// Exit codes: 0 after an orderly stop, 1 after printing the option help or on
// a failure that is not a standard exception, 2 when start-up fails.
#include <clocale>
#include <csignal>
#include <exception>
#include <iostream>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/helpers/exception.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/xml/domconfigurator.h>

#include "object/settings/BuildNumber.h"
#include "object/settings/FillSettings.h"
#include "object/settings/Settings.h"

namespace {

namespace fs = boost::filesystem;

// How often the logging configuration file is checked for changes.
constexpr long LogConfigWatchMs = 30000;

// Configures logging from the file of conf.log.path, re-read when it changes.
// Without that file the log goes to the console, so a first run shows what
// happens. A failure of the logging library is printed and start-up goes on.
void ConfigureLogging(const fs::path& logConfig)
{
    try {
        if (fs::exists(logConfig))
            log4cxx::xml::DOMConfigurator::configureAndWatch(logConfig.string(), LogConfigWatchMs);
        else
            log4cxx::BasicConfigurator::configure();
    } catch (const log4cxx::helpers::Exception& e) {
        std::cout << e.what() << std::endl;
    }
}

// Start-up; the main logger is set once logging is configured.
int Run(int argc, char* argv[], log4cxx::LoggerPtr& logger)
{
    try {
        using Gateway::System::Settings;
        Settings& settings = Settings::Instance();
        if (Gateway::System::FillSettings(argc, argv, std::cout, settings)
            == Gateway::System::FillOutcome::HelpShown)
            return 1;

        // hw-conf has no default: without it this read throws and start-up ends.
        const fs::path hwConfig = settings["hw-conf"].as<fs::path>();
        const fs::path optionFile = settings["conf-path"].as<fs::path>();
        const fs::path binarySetup = settings["conf.bin.path"].as<fs::path>();
        const fs::path xmlSetup = settings["conf.xml.path"].as<fs::path>();
        const fs::path logConfig = settings["conf.log.path"].as<fs::path>();

        ConfigureLogging(logConfig);
        logger = log4cxx::Logger::getLogger(settings["log.root"].as<std::string>());

        LOG4CXX_INFO(logger, "Config file: " << optionFile);
        LOG4CXX_INFO(logger, "XML setup: " << xmlSetup);
        LOG4CXX_INFO(logger, "Binary setup: " << binarySetup);
        LOG4CXX_INFO(logger, "Logging setup: " << logConfig);
        LOG4CXX_INFO(logger, "HW config: " << hwConfig);
        LOG4CXX_INFO(logger, "SW version: " << GetBuildNumber());
        LOG4CXX_INFO(logger, "The gateway core is not part of this build; stopping");
        return 0;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        if (logger)
            LOG4CXX_ERROR(logger, "Failed to start Gateway - " << e.what());
        return 2;
    } catch (...) {
        std::cout << "main: Caught something unexpected (...)" << std::endl;
        return 1;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "");

    log4cxx::LoggerPtr logger;
    const int exitCode = Run(argc, argv, logger);
    // Stops the watcher of the logging configuration file while the logging
    // library is still whole; left to the library's own exit handlers, its
    // thread and the exit can wait on each other for ever.
    if (logger)
        log4cxx::LogManager::shutdown();
    return exitCode;
}
