// The web server seen by a real browser: headless Chromium loads the page
// that shows the object states and events from the XML documents, over HTTP
// and HTTPS with digest credentials, and a screenshot shows the result; the
// page sends its output form, and the command reaches the device's buffer.
#include <sys/wait.h>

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

// Runs the browser headless on one address; answers its exit code and output.
int RunBrowser(const std::string& browser, const std::string& profile, const std::vector<std::string>& arguments,
               std::string& output)
{
    std::string command = Gateway::System::ShellQuote(browser) +
                          " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-extensions"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --disable-dev-shm-usage"
                          " --ignore-certificate-errors --window-size=800,600 --virtual-time-budget=4000"
                          " --user-data-dir=" + Gateway::System::ShellQuote(profile);
    for (const std::string& argument : arguments)
        command += " " + Gateway::System::ShellQuote(argument);
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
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
        if (loaded != 0 && !BrowserStarts())
            GTEST_SKIP() << kCannotStart;
        ASSERT_EQ(loaded, 0);
        EXPECT_NE(dom.find("Gateway online: 22 objects"), std::string::npos) << dom;
        EXPECT_NE(dom.find("<td>DI-0</td><td>2</td>"), std::string::npos) << dom;
        EXPECT_NE(dom.find("<td>1</td><td>DI</td><td>DI-0</td>"), std::string::npos) << dom;
        // The document itself, opened as a page of its own.
        std::string document;
        ASSERT_EQ(RunBrowser(browser, tmp / (scheme + "-doc"), {"--dump-dom", address + "qv7event.xml?qh=0"}, document),
                  0);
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
            if (loaded != 0 && !BrowserStarts())
                GTEST_SKIP() << kCannotStart;
            ASSERT_EQ(loaded, 0);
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
