#pragma once
// Thrown by the binary setup reader when the setup file cannot be opened
// ("Failed to open file"). The setup object names it FailedToOpenFile.
#include <stdexcept>
#include <string>

class CQv3SetupFailedToOpenFile : public std::logic_error {
public:
    explicit CQv3SetupFailedToOpenFile(const std::string& text);
    ~CQv3SetupFailedToOpenFile() override;
};
