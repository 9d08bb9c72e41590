/*
 * Defines the exception's constructor, which hands its text on to std::logic_error for what().
 */
#include "setup/binary/CQv3SetupFailedToOpenFile.h"

CQv3SetupFailedToOpenFile::CQv3SetupFailedToOpenFile(const std::string& text)
    : std::logic_error(text)
{
}

CQv3SetupFailedToOpenFile::~CQv3SetupFailedToOpenFile() = default;
