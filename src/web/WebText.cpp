#include "web/WebText.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace Gateway::Web {

namespace {

// Bytes XML 1.0 does not allow anywhere in a document.
bool ForbiddenInXml(unsigned char c)
{
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

constexpr std::size_t kFieldLength = 31;
constexpr std::size_t kFormPieceLimit = 1024;
constexpr std::size_t kLogPiece = 255;

// One piece of a log file as fgets with a 256-byte buffer reads it: at most
// 255 bytes, up to and including the next line feed. 0 at the end.
std::size_t ReadPiece(std::istream& in, char* buffer)
{
    std::size_t n = 0;
    std::streambuf* source = in.rdbuf();
    while (n < kLogPiece) {
        const int c = source->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    return n;
}

void AppendEntry(std::string& out, std::string_view line)
{
    out += "<entry>";
    AppendCdata(out, line);
    out += "</entry>";
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void AppendXmlEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ForbiddenInXml(static_cast<unsigned char>(c)) ? '?' : c; break;
        }
    }
}

std::string XmlEscaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendXmlEscaped(out, text);
    return out;
}

void AppendCdata(std::string& out, std::string_view text)
{
    out += "<![CDATA[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "]]>" would close the section: close it after "]]" and open a new
        // one for the ">".
        if (c == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']')
            out += "]]><![CDATA[";
        out += ForbiddenInXml(static_cast<unsigned char>(c)) ? '?' : c;
    }
    out += "]]>";
}

QueryHandle ParseQueryHandle(std::string_view url)
{
    QueryHandle handle;
    if (url.find('?') == std::string_view::npos)
        return handle;
    const std::size_t key = url.find("qh=");
    if (key == std::string_view::npos)
        return handle;
    handle.present = true;
    std::size_t i = key + 3;
    while (i < url.size() && (url[i] == ' ' || url[i] == '\t'))
        ++i;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    for (; i < url.size() && url[i] >= '0' && url[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(url[i] - '0');
        // A number too large for 64 bits stays at the largest value: it
        // matches no entry and lies beyond every file.
        handle.value = handle.value > (max - digit) / 10 ? max : handle.value * 10 + digit;
        handle.numeric = true;
    }
    return handle;
}

bool AsksGeneralInterrogation(std::string_view url)
{
    return url.find("gi=true") != std::string_view::npos;
}

std::string DigestOpaque(std::string_view authorization, std::size_t maxLength)
{
    const std::string_view text = authorization.substr(0, 1023);
    std::size_t i = text.find("opaque");
    if (i == std::string_view::npos)
        return {};
    i += 6;
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i >= text.size() || text[i] != '=')
        return {};
    ++i;
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i >= text.size() || text[i] != '"')
        return {};
    ++i;
    const std::size_t end = text.find('"', i);
    if (end == std::string_view::npos)
        return {};
    return std::string(text.substr(i, std::min(end - i, maxLength)));
}

const char* ContentTypeFor(std::string_view fileName)
{
    const std::size_t slash = fileName.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos)
        return "text/plain";
    const std::string_view ext = last.substr(dot);
    static const struct {
        const char* ext;
        const char* type;
    } kTypes[] = {
        {".html", "text/html"}, {".htm", "text/html"}, {".js", "application/javascript"},
        {".css", "text/css"}, {".xml", "text/xml"}, {".xsl", "text/xml"}, {".xslt", "text/xml"},
        {".csv", "text/csv"}, {".gif", "image/gif"}, {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
        {".png", "image/png"}, {".svg", "image/svg+xml"}, {".log", "text/plain"}, {".txt", "text/plain"},
        {".pdf", "application/pdf"}, {".gz", "application/x-gzip"}, {".tar", "application/x-tar"},
    };
    for (const auto& entry : kTypes)
        if (ext == entry.ext)
            return entry.type;
    return "text/plain";
}

namespace {

bool SameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The quality of one coding's parameters ("q=0.5"): 1 without one; 0 for
// a value that is no number from 0 to 1.
double CodingQuality(std::string_view parameters)
{
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view parameter = Trimmed(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !SameLetters(Trimmed(parameter.substr(0, equals)), "q"))
            continue;
        const std::string value(Trimmed(parameter.substr(equals + 1)));
        if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1'))
            return 0.0;
        char* end = nullptr;
        const double q = std::strtod(value.c_str(), &end);
        if (*end != '\0' || q < 0.0 || q > 1.0)
            return 0.0;
        return q;
    }
    return 1.0;
}

} // namespace

bool AcceptsGzip(const char* acceptEncoding)
{
    if (acceptEncoding == nullptr)
        return false;
    std::string_view rest(acceptEncoding);
    double gzip = -1.0;
    double any = -1.0;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t semicolon = item.find(';');
        const std::string_view coding = Trimmed(item.substr(0, semicolon));
        const double q = semicolon == std::string_view::npos ? 1.0 : CodingQuality(item.substr(semicolon + 1));
        if (SameLetters(coding, "gzip") || SameLetters(coding, "x-gzip"))
            gzip = std::max(gzip, q);
        else if (coding == "*")
            any = std::max(any, q);
    }
    // A coding named outright outranks the wildcard.
    return gzip >= 0.0 ? gzip > 0.0 : any > 0.0;
}

std::string GzipText(std::string_view text)
{
    z_stream stream{};
    // 15 bits of window, +16 for the gzip header and trailer.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return {};
    out.resize(written);
    return out;
}

std::string TextTag(std::string_view text)
{
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    char out[48];
    std::snprintf(out, sizeof out, "\"%zx-%016llx\"", text.size(), static_cast<unsigned long long>(hash));
    return out;
}

std::string GzipTag(const std::string& tag)
{
    if (tag.size() < 2 || tag.back() != '"')
        return tag + "-gz";
    return tag.substr(0, tag.size() - 1) + "-gz\"";
}

bool CompressibleFile(std::string_view fileName)
{
    const std::string_view type = ContentTypeFor(fileName);
    return type == "text/html" || type == "application/javascript" || type == "text/css" || type == "text/xml" ||
           type == "image/svg+xml" || type == "text/csv";
}

std::string LogLinesToXml(std::istream& in, std::string_view url)
{
    const QueryHandle handle = ParseQueryHandle(url);
    uint64_t wanted = handle.present ? handle.value : 0;
    uint64_t count = 0;
    bool found = false;
    std::string entries;
    char piece[kLogPiece + 1];
    for (int pass = 0; pass < 2; ++pass) {
        for (;;) {
            std::size_t n = ReadPiece(in, piece);
            if (n == 0)
                break;
            if (n < 4)
                continue;
            if (piece[n - 1] == '\n')
                --n;
            ++count;
            const std::string_view line(piece, n);
            if (wanted == 0) {
                if (handle.present) {
                    entries.clear();
                    AppendEntry(entries, line);
                }
                found = true;
            } else if (!found) {
                found = count >= wanted;
            } else {
                AppendEntry(entries, line);
            }
        }
        if (found)
            break;
        // The handle lies beyond the file (it was rotated) or the file is
        // empty: list every line of it.
        in.clear();
        in.seekg(0);
        count = 0;
        wanted = 1;
        found = true;
    }
    entries += "<queryHandle>";
    entries += std::to_string(count);
    entries += "</queryHandle>";
    return entries;
}

WebRoute FindRoute(std::string_view path)
{
    using R = WebRoute;
    if (path == "/qv7log.xml")
        return {R::LogDocument, R::Logging, {}};
    if (path == "/qv7error.xml")
        return {R::ErrorDocument, R::Logging, {}};
    if (path == "/websocket.txt")
        return {R::WebSocketText, R::None, {}};
    if (path == "/qv7config.xml")
        return {R::SetupDocument, R::Config, {}};
    if (path == "/qv7event.xml")
        return {R::EventDocument, R::Events, {}};
    if (path == "/qv7token.xml")
        return {R::TokenDocument, R::Events, {}};
    if (path == "/metrics")
        return {R::Metrics, R::None, {}};
    if (path == "/plant.json" || path == "/traffic.json" || path == "/traffic.pcapng" || path == "/alarms.json")
        return {R::PageDocument, R::None, std::string(path)};
    if (path == "/objects.json" || path == "/values.json" || path == "/trend.json")
        return {R::PageDocument, R::Events, std::string(path)};
    // The charting library the page draws with, where the system keeps it.
    if (path.rfind("/javascript/", 0) == 0)
        return {R::JavaScriptFile, R::None, std::string(path.substr(11))};
    if (path == "/")
        return {R::ContentFile, R::None, "/index.html"};
    if (path == "/console.log" || path == "/error.log" || path == "/events.csv")
        return {R::LogFile, R::Logging, std::string(path)};
    const auto contains = [path](const char* part) { return path.find(part) != std::string_view::npos; };
    if (contains("console") || contains("events") || contains("error"))
        return {R::LogFile, R::Logging, std::string(path)};
    if (path == "/syslog")
        return {R::SysLog, R::Syslog, "/messages"};
    if (path == "/info.html")
        return {R::InfoPage, R::GenInfo, "/info.html"};
    if (path == "/firmware.html")
        return {R::WwwFile, R::GenInfo, "/firmware.html"};
    if (contains("/svg/screens/"))
        return {R::SvgFile, R::None, std::string(path.substr(path.rfind('/') + 1))};
    return {R::ContentFile, R::None, std::string(path)};
}

bool PathHasControl(std::string_view uri)
{
    const std::string_view path = uri.substr(0, uri.find('?'));
    auto control = [](int c) { return c < 0x20 || c == 0x7F; };
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (control(static_cast<unsigned char>(path[i])))
            return true;
        if (path[i] == '%' && i + 2 < path.size() && HexDigit(path[i + 1]) >= 0 && HexDigit(path[i + 2]) >= 0 &&
            control(HexDigit(path[i + 1]) * 16 + HexDigit(path[i + 2])))
            return true;
    }
    return false;
}

bool FormFields::Complete() const
{
    return !value.empty() && !addressUp.empty() && !action.empty() && !token.empty() && !type.empty() &&
           !id.empty();
}

void FormParser::Put(char c)
{
    std::string& target = m_inValue ? m_value : m_key;
    if (target.size() < kFormPieceLimit)
        target += c;
}

void FormParser::Feed(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size && !m_stopped; ++i) {
        const char c = data[i];
        if (m_escape > 0) {
            const int digit = HexDigit(c);
            if (digit < 0) {
                m_escape = 0;  // a broken escape: drop it and read the byte normally
            } else {
                m_escapeValue = m_escapeValue * 16 + digit;
                if (--m_escape == 0)
                    Put(static_cast<char>(m_escapeValue));
                continue;
            }
        }
        if (c == '&') {
            Store();
        } else if (c == '=' && !m_inValue) {
            m_inValue = true;
        } else if (c == '+') {
            Put(' ');
        } else if (c == '%') {
            m_escape = 2;
            m_escapeValue = 0;
        } else {
            Put(c);
        }
    }
}

void FormParser::Finish()
{
    if (!m_stopped)
        Store();
}

void FormParser::Store()
{
    const bool empty = m_key.empty() && m_value.empty();
    std::string* field = nullptr;
    if (m_key == "value")
        field = &m_fields.value;
    else if (m_key == "addressUp")
        field = &m_fields.addressUp;
    else if (m_key == "action")
        field = &m_fields.action;
    else if (m_key == "token")
        field = &m_fields.token;
    else if (m_key == "type")
        field = &m_fields.type;
    else if (m_key == "id")
        field = &m_fields.id;
    if (field)
        *field = m_value.substr(0, kFieldLength);
    else if (!empty)
        m_stopped = true;
    m_key.clear();
    m_value.clear();
    m_inValue = false;
    m_escape = 0;
}

void FillRandom(void* buffer, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(bytes + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("random source failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string RandomHex(std::size_t bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    unsigned char raw[64];
    std::string text;
    while (bytes > 0) {
        const std::size_t n = std::min(bytes, sizeof raw);
        FillRandom(raw, n);
        for (std::size_t i = 0; i < n; ++i) {
            text += kDigits[raw[i] >> 4];
            text += kDigits[raw[i] & 0x0F];
        }
        bytes -= n;
    }
    return text;
}

std::string FloatText(float value)
{
    // "%g" with its default precision of 6 is the stream's default form.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

const char* RoleName(WebRole role)
{
    return role == WebRole::Operator ? "operator" : "viewer";
}

bool RoleMay(WebRole role, const WebRoute& route)
{
    if (role == WebRole::Operator)
        return true;
    return !(route.kind == WebRoute::PageDocument && route.file.rfind("/traffic", 0) == 0);
}

const char* RoleRights(WebRole role)
{
    return role == WebRole::Operator
               ? "looks at the plant, values, events, trends and alarms, commands outputs, acknowledges alarms, "
                 "reads and exports the line traffic"
               : "looks at the plant, values, events, trends and alarms; no command, no acknowledgement, no traffic";
}

} // namespace Gateway::Web
