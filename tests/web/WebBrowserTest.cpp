// The web server seen by a real browser: headless Chromium loads the page
// that shows the object states and events from the XML documents, over HTTP
// and HTTPS with digest credentials, and a screenshot shows the result; the
// page sends its output form, and the command reaches the device's buffer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#ifdef KAVEX_HAVE_PNG
#include <png.h>
#endif

#include "LogCapture.h"
#include "WebTestSupport.h"
#include "database/engine/CDatabaseEngine.h"

using namespace kavex::test;

namespace {

// The browser's program, or empty when none is installed.
std::string Browser()
{
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

// What RunBrowser answers when the browser did not end within its limit.
constexpr int kBrowserHung = -2;

// Runs the browser headless on one address; answers its exit code and
// output, or kBrowserHung. The browser leads a process group of its own:
// once it has ended, the helpers it started (which may hold its output
// open) end with the group, and at the limit the whole group is killed, so
// neither a browser that hangs nor a helper left behind holds up the test.
// Waits on the browser's output and on its end (a pidfd), nothing else.
int RunBrowser(const std::string& browser, const std::string& profile, const std::vector<std::string>& arguments,
               std::string& output, std::chrono::seconds limit = std::chrono::seconds(120))
{
    std::vector<std::string> words = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-extensions", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                                      "--ignore-certificate-errors", "--window-size=800,600",
                                      "--virtual-time-budget=4000", "--user-data-dir=" + profile};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return -1;
    }
    ::setpgid(pid, pid);
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Without a pidfd (an old kernel) the end of the output stands for the
    // browser's end.
    bool exited = ended < 0;
    bool open = true;
    bool hung = false;
    while (open || !exited) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // What each process of the browser was doing, for the failure's
            // message, before they are killed.
            hung = true;
            output += "\n(the browser did not end within " + std::to_string(limit.count()) + " s; its processes:)\n";
            if (FILE* ps = ::popen(("ps -o pid,stat,wchan:24,etime,args -g " + std::to_string(pid)).c_str(), "r")) {
                char line[512];
                while (std::fgets(line, sizeof line, ps) != nullptr)
                    output += line;
                ::pclose(ps);
            }
            break;
        }
        pollfd waits[2] = {{open ? out[0] : -1, POLLIN, 0}, {exited ? -1 : ended, POLLIN, 0}};
        if (::poll(waits, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        if (waits[1].revents != 0) {
            // The browser has ended: what it left running goes with its
            // group, which closes the output.
            exited = true;
            ::kill(-pid, SIGKILL);
        }
        if (waits[0].revents != 0) {
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                open = false;
        }
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    if (ended >= 0)
        ::close(ended);
    if (hung)
        return kBrowserHung;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef KAVEX_HAVE_PNG
// The colour of one pixel of a PNG file; false when it cannot be read.
bool PixelAt(const std::string& path, unsigned x, unsigned y, unsigned char rgb[3])
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) || x >= image.width ||
        y >= image.height)
        return false;
    const unsigned char* p = &pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
    rgb[0] = p[0];
    rgb[1] = p[1];
    rgb[2] = p[2];
    return true;
}
#endif

// The captured log lines, one per line, for a failure's message.
std::string Joined(const kavex::test::LogCapture& log)
{
    std::string text;
    for (const kavex::test::CapturedLine& line : log.Lines())
        text += line.level + " " + line.message + "\n";
    return text;
}

class WebBrowser : public WebFixture {
protected:
    void SetUp() override
    {
        browser = Browser();
        if (browser.empty())
            GTEST_SKIP() << "No browser can run here: chromium is not installed";
        std::ifstream page(std::string(KAVEX_WEB_TEST_DIR) + "/page/index.html");
        std::stringstream text;
        text << page.rdbuf();
        tmp.Write("www/index.html", text.str());
        Comment(0, 0, "DI-0");
        Comment(1, 1, "AI-1");
    }

    // Whether headless chromium starts here at all: asked only once a run of
    // it failed (each start costs seconds), so that a machine where it
    // cannot run skips these tests and a failure of the page still fails.
    bool BrowserStarts()
    {
        std::string probe;
        return RunBrowser(browser, tmp / "probe", {"--dump-dom", "about:blank"}, probe) == 0 &&
               probe.find("<html") != std::string::npos;
    }
    static constexpr const char* kCannotStart = "No browser can run here: headless chromium does not start";

    // Loads the page with credentials in the address, checks the text the
    // page shows and the colour of its status bar in a screenshot.
    void LoadPage(bool https)
    {
        Database::SDigitalInput di;
        di.value = 2;
        core.database->addDigitalInput(0, di, true, server->getEventLogger());
        server->pollEvents();
        const std::string scheme = https ? "https" : "http";
        const std::string address =
            scheme + "://operator:s3cret@127.0.0.1:" + std::to_string(port) + "/";
        // One load of the page gives both its text and its screenshot.
        const std::string shot = tmp / (scheme + ".png");
        std::string dom;
        const int loaded =
            RunBrowser(browser, tmp / (scheme + "-dom"), {"--dump-dom", "--screenshot=" + shot, address}, dom);
        if (loaded != 0 && loaded != kBrowserHung && !BrowserStarts())
            GTEST_SKIP() << kCannotStart;
        ASSERT_EQ(loaded, 0) << dom;
        EXPECT_NE(dom.find("Gateway online: 22 objects"), std::string::npos) << dom;
        EXPECT_NE(dom.find("<td>DI-0</td><td>2</td>"), std::string::npos) << dom;
        EXPECT_NE(dom.find("<td>1</td><td>DI</td><td>DI-0</td>"), std::string::npos) << dom;
        // The document itself, opened as a page of its own.
        std::string document;
        ASSERT_EQ(RunBrowser(browser, tmp / (scheme + "-doc"), {"--dump-dom", address + "qv7event.xml?qh=0"}, document),
                  0)
            << document;
        EXPECT_NE(document.find("queryHandle"), std::string::npos) << document;
        EXPECT_NE(document.find("DI-0"), std::string::npos) << document;
#ifdef KAVEX_HAVE_PNG
        unsigned char rgb[3] = {};
        ASSERT_TRUE(PixelAt(shot, 700, 10, rgb)) << shot;
        // The status bar (beside its text) turns green once the documents
        // were read.
        EXPECT_LT(rgb[0], 64);
        EXPECT_GT(rgb[1], 128);
        EXPECT_LT(rgb[2], 64);
#endif
    }

    // Loads the page with "?output=" and the value: the page takes a form
    // token and submits its output form (a POST the browser signs with the
    // nonce it got for the page) into a frame, whose title it shows. The
    // command reaches the buffer of the device that executes it.
    void SubmitOutput(bool https)
    {
        const uint32_t device = core.database->registerNewEventBuffer();
        const std::string scheme = https ? "https" : "http";
        struct Case {
            const char* value;
            uint8_t state;
        } cases[] = {{"on", 2}, {"off", 1}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value);
            const std::string address =
                scheme + "://operator:s3cret@127.0.0.1:" + std::to_string(port) + "/?output=" + c.value;
            std::string dom;
            kavex::test::LogCapture log;
            const int loaded = RunBrowser(browser, tmp / (scheme + "-form-" + c.value), {"--dump-dom", address}, dom);
            if (loaded != 0 && loaded != kBrowserHung && !BrowserStarts())
                GTEST_SKIP() << kCannotStart;
            ASSERT_EQ(loaded, 0) << dom;
            EXPECT_NE(dom.find("Answer: Olvend KAVEX-GW - POST"), std::string::npos) << dom;
            server->Process();
            Database::SDigitalOutputCommand command;
            ASSERT_EQ(core.database->readDigitalOutputCommand(device, command), 1) << Joined(log);
            EXPECT_EQ(command.value, c.state);
            core.database->ackDigitalOutputCommand(1, device);
        }
    }

    std::string browser;
};

} // namespace

// The run of a browser ends with the browser: a helper it left behind with
// its output open is ended with its process group, and a browser that does
// not end is killed at the limit and named hung, with what it printed. A
// stand-in browser (a shell script) shows each.
TEST(BrowserRun, EndsWithTheBrowserOrAtItsLimit)
{
    kavex::test::TempDir dir;
    struct Case {
        const char* name;
        const char* script;
        int answer;
    } cases[] = {
        {"ends", "echo '<html>shown</html>'\nexit 0\n", 0},
        {"ends and leaves a helper holding its output", "sleep 600 &\necho '<html>shown</html>'\nexit 0\n", 0},
        {"ends with a fault", "echo '<html>shown</html>'\nexit 3\n", 3},
        {"hangs", "echo '<html>shown</html>'\nexec sleep 600\n", kBrowserHung},
        {"hangs, its output closed", "exec >/dev/null\nexec sleep 600\n", kBrowserHung},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = dir / "browser.sh";
        dir.Write("browser.sh", std::string("#!/bin/sh\n") + c.script);
        ::chmod(program.c_str(), 0755);
        std::string output;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunBrowser(program, dir / "profile", {"about:blank"}, output, std::chrono::seconds(3)), c.answer)
            << output;
        // Far below the helper's and the hung browser's 600 s: the run did
        // not wait for them.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        if (std::string(c.script).find("shown") != std::string::npos) {
            EXPECT_NE(output.find("<html>shown</html>"), std::string::npos) << output;
        }
    }
}

TEST_F(WebBrowser, LoadsThePageOverHttpsWithDigest)
{
    Make("<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>"
         "<EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>");
    Start();
    LoadPage(true);
}

TEST_F(WebBrowser, LoadsThePageOverHttpWithDigest)
{
    Make("<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>");
    Start();
    LoadPage(false);
}

TEST_F(WebBrowser, SubmitsTheOutputFormOverHttpWithDigest)
{
    Comment(1, 100, "DO-1");
    Make("<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>");
    Start();
    SubmitOutput(false);
}

TEST_F(WebBrowser, SubmitsTheOutputFormOverHttpsWithDigest)
{
    Comment(1, 100, "DO-1");
    Make("<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>"
         "<EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>");
    Start();
    SubmitOutput(true);
}
