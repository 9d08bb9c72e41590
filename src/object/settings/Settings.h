#pragma once
// The process-wide program options: one map from key to typed value, filled by
// main from the command line and the option files and read by key anywhere.
#include <boost/program_options/variables_map.hpp>

namespace Gateway::System {

class Settings : public boost::program_options::variables_map {
public:
    virtual ~Settings();
    // The single settings object; created on the first call, which main makes
    // before any other thread exists.
    static Settings& Instance();
};

} // namespace Gateway::System
