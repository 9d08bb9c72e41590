#pragma once
// The monitoring document of the web server ("/metrics"): the gateway's
// figures in the Prometheus text exposition format, version 0.0.4. One
// family per metric: its "# HELP" and "# TYPE" lines, then its samples, each
// "name{label="value",...} number". Label values are escaped (backslash,
// double quote, line feed), and so is the help text (backslash, line feed).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace Gateway::Web {

// The Content-Type of the document.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsWriter {
public:
    using Label = std::pair<const char*, std::string_view>;
    enum class Type { Counter, Gauge };

    explicit MetricsWriter(std::string& out) : m_out(out) {}

    // Starts the family: its help and type lines. Names are the program's
    // own ("kavexgw_..." and the standard "process_..."), never outside text.
    void Family(const char* name, const char* help, Type type);
    // One sample of the family begun last.
    void Sample(std::initializer_list<Label> labels, double value);
    void Sample(double value) { Sample({}, value); }

    // Appends the label value with \, " and line feed escaped.
    static void AppendLabelValue(std::string& out, std::string_view value);
    // The number as the format writes it: integers without a fraction,
    // others with up to 17 significant digits, NaN and infinities by name.
    static void AppendNumber(std::string& out, double value);

private:
    std::string& m_out;
    const char* m_name = "";
};

} // namespace Gateway::Web
