#pragma once
// A marker file: an empty file whose existence is a state that other programs
// on the device can see and that survives a restart (an error that is
// present, a feature switched on, a request for the next boot).
//
// Constructing an object touches no file. The object learns the state at its
// first IsSet, Set or Clear and from then on trusts its own record; only
// Exists asks the file system every time.
#include <string>

class FlagFile {
public:
    // A marker directly in the data directory.
    explicit FlagFile(const std::string& name);
    // A marker in the given directory (ErrorDirectory() for error markers).
    FlagFile(const std::string& directory, const std::string& name);

    // The folder of error markers: "errors" in the data directory.
    static std::string ErrorDirectory();

    // Asks the file system on every call; does not change the record.
    bool Exists() const;
    // The recorded state; read from the file system the first time only.
    bool IsSet();
    // Creates the marker empty (an existing file is truncated) unless the
    // marker is already known to be set. Answers false, and records nothing,
    // when the file could not be created (missing or read-only directory);
    // directories are never created.
    bool Set();
    // Removes the marker unless it is already known to be clear.
    void Clear();

    const std::string& GetPath() const { return m_path; }

private:
    std::string m_path;
    bool m_unknown = true;
    bool m_set = false;
};
