// Debian's Prometheus scrapes a running gateway's /metrics with its own
// client, as an operator's monitoring does: the demo tree with a web user
// whose password stands in a file only its owner reads, the web server on
// HTTPS with its own certificate, and Prometheus configured (in a temporary
// folder, on loopback) with basic credentials from a password file and the
// gateway's certificate as its CA. Its query API must return a gateway
// series; without credentials the gateway answers 401.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "CommandOutput.h"
#include "GatewayProcess.h"

namespace {

using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::TempDir;
using kavex::test::WaitUntil;

const char* const kPrometheus = "/usr/bin/prometheus";

// The standard output of a command built from this test's own values only.
using kavex::test::CommandOutput;

class PrometheusScrape : public GatewayProcess {
protected:
    // The demo's web server with a user, its password in a file of mode
    // 0600, and HTTPS with a key and certificate made at its start.
    void WithLoginOverHttps()
    {
        passwordFile = tmp.Write("secrets/web-password", "s3cret\n");
        ASSERT_EQ(::chmod(passwordFile.c_str(), 0600), 0);
        std::string xml = TempDir::Read(tmp / "demo/run/config.xml");
        const std::string ssl = "<EnableSSL>false</EnableSSL>";
        const auto at = xml.find(ssl);
        ASSERT_NE(at, std::string::npos);
        xml.replace(at, ssl.size(),
                    "<EnableSSL GenKeyAndCert=\"true\">true</EnableSSL><User>operator</User><PasswordFile>" +
                        passwordFile + "</PasswordFile>");
        tmp.Write("demo/run/config.xml", xml);
    }

    std::string passwordFile;
};

TEST_F(PrometheusScrape, DebiansPrometheusScrapesTheMetricsWithBasicCredentialsOverHttps)
{
    if (::access(kPrometheus, X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed (scripts/install-deps installs it)";
    for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
        tmp.Write(std::string("demo/run/var/stats/") + counter, "0\n");
    WithLoginOverHttps();
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Daemon started on port: " + std::to_string(webPort))) << gateway.Out();
    const std::string target = "127.0.0.1:" + std::to_string(webPort);
    const std::string certificate =
        tmp / ("demo/run/ssl/certs/" + std::to_string(webPort) + "_web_server_cert.pem");

    // Without credentials, and with wrong ones: 401.
    const std::string curl = "curl -s --max-time 10 --cacert " + certificate + " -o /dev/null -w '%{http_code}' ";
    EXPECT_EQ(CommandOutput(curl + "https://" + target + "/metrics"), "401");
    EXPECT_EQ(CommandOutput(curl + "--basic -u operator:wrong https://" + target + "/metrics"), "401");

    // Prometheus with a configuration of the test's own: every file it
    // writes goes into its folder here, and it listens on loopback only.
    const uint16_t apiPort = ListenPort();
    const std::string secret = tmp.Write("prometheus/scrape-password", "s3cret\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string config = tmp.Write("prometheus/prometheus.yml",
                                         "global:\n"
                                         "  scrape_interval: 1s\n"
                                         "  scrape_timeout: 1s\n"
                                         "scrape_configs:\n"
                                         "  - job_name: kavex-gw\n"
                                         "    scheme: https\n"
                                         "    basic_auth:\n"
                                         "      username: operator\n"
                                         "      password_file: " + secret + "\n"
                                         "    tls_config:\n"
                                         "      ca_file: " + certificate + "\n"
                                         "    static_configs:\n"
                                         "      - targets: ['" + target + "']\n");
    ChildProcess prometheus(tmp.Path(),
                            {"--config.file=" + config, "--web.listen-address=127.0.0.1:" + std::to_string(apiPort),
                             "--storage.tsdb.path=" + tmp / "prometheus/data", "--log.level=warn"},
                            kPrometheus, "prometheus/out.txt");

    // A gateway series in Prometheus's own store, taken by its scraper.
    const std::string query = "curl -s --max-time 5 'http://127.0.0.1:" + std::to_string(apiPort) +
                              "/api/v1/query?query=process_start_time_seconds%7Bjob%3D%22kavex-gw%22%7D'";
    std::string answer;
    const bool scraped = WaitUntil(
        [&] {
            answer = CommandOutput(query);
            return answer.find("\"__name__\":\"process_start_time_seconds\"") != std::string::npos;
        },
        60000);
    EXPECT_TRUE(scraped) << answer << "\n"
                         << CommandOutput("curl -s 'http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/targets'")
                         << "\n"
                         << prometheus.Console();
    EXPECT_NE(answer.find("\"instance\":\"" + target + "\""), std::string::npos) << answer;
    const std::string up = CommandOutput("curl -s 'http://127.0.0.1:" + std::to_string(apiPort) +
                                  "/api/v1/query?query=up%7Bjob%3D%22kavex-gw%22%7D'");
    EXPECT_NE(up.find("\"value\":["), std::string::npos) << up;
    EXPECT_NE(up.find(",\"1\"]"), std::string::npos) << up;

    prometheus.Signal(SIGTERM);
    EXPECT_EQ(prometheus.Wait(), 0) << prometheus.Console();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
}

} // namespace
