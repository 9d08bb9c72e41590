// Helpers of the XML generation tests: xmllint as the outside judge of the
// written text, and the golden files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "XmlTestSetup.h"

// Hands a text to a spawned xmllint through files in the caller's temporary directory, and loads
// expected texts from the source tree named by the environment.
extern char** environ;

namespace xmltest {

int Xmllint(const kavex::test::TempDir& dir, const std::string& text, std::string* message)
{
    const std::string path = dir.Write("setup.xml", text);
    const std::string out = dir / "xmllint.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Runs after the open, so stdout joins stderr in the same file and shares its offset.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    const char* argv[] = {"/usr/bin/xmllint", "--noout", path.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // No child exists to wait for, and message stays untouched.
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    *message = kavex::test::TempDir::Read(out);
    // A child ended by a signal has no exit code and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Golden(const std::string& name)
{
    const char* root = std::getenv("KAVEX_TEST_SOURCE_DIR");
    EXPECT_NE(root, nullptr) << "KAVEX_TEST_SOURCE_DIR is not set";
    // EXPECT_NE does not end the function, and building a std::string from null is undefined.
    if (!root)
        return {};
    std::string text = kavex::test::TempDir::Read(std::string(root) + "/tests/setup/xml/golden/" + name);
    // Strips every trailing line break, so "<a/>\r\n\n" becomes "<a/>".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace xmltest
