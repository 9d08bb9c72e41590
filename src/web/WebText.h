#pragma once
// Text pieces of the web documents that depend on nothing but their input:
// escaping for XML text, attributes and CDATA sections, the query keys of a
// recorded request URI, the opaque value of a digest Authorization header,
// the Content-Type of a file name, the incremental reader of a log file and
// the form fields of a POST body. Every reader is bounded by the length it
// is given; none of them allocates more than its output.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace Gateway::Web {

// Appends text with &, <, >, " and ' replaced by their entities, so it can
// stand as element text or inside a double- or single-quoted attribute.
// Control bytes that XML 1.0 forbids become '?'.
void AppendXmlEscaped(std::string& out, std::string_view text);
std::string XmlEscaped(std::string_view text);

// Appends "<![CDATA[" + text + "]]>"; a "]]>" inside the text is split over
// two sections and forbidden control bytes become '?', so any text keeps the
// document well-formed.
void AppendCdata(std::string& out, std::string_view text);

// The query handle of a recorded URI: true when the text holds "?" and
// "qh="; value is the unsigned decimal number after the first "qh=" (leading
// blanks skipped). numeric is false when no digit follows or the number does
// not fit 64 bits.
struct QueryHandle {
    bool present = false;
    bool numeric = false;
    uint64_t value = 0;
};
QueryHandle ParseQueryHandle(std::string_view url);

// The text holds "gi=true" anywhere.
bool AsksGeneralInterrogation(std::string_view url);

// The opaque value of a digest Authorization header value: what follows the
// first "opaque" past its '=' and opening quotation mark up to the next
// quotation mark, at most maxLength characters; empty when there is none.
std::string DigestOpaque(std::string_view authorization, std::size_t maxLength = 32);

// Content-Type by the extension of the file name's last component
// (compared exactly); "text/plain" for every other extension or none.
const char* ContentTypeFor(std::string_view fileName);

// Whether an Accept-Encoding header value admits gzip: a "gzip" (or
// "x-gzip") coding, or else "*", whose quality is above 0 ("q=0" refuses).
// Names and parameters are compared without regard to case; a null or empty
// header admits nothing.
bool AcceptsGzip(const char* acceptEncoding);

// The text as a gzip member (RFC 1952) at zlib's default level; empty when
// zlib fails.
std::string GzipText(std::string_view text);

// Documents below this size go out as they are: the gzip header, trailer
// and the headers they add cost more than they save.
constexpr std::size_t kGzipFrom = 1024;

// A strong validator of the text: its size and 64-bit FNV-1a hash, quoted.
std::string TextTag(std::string_view text);
// The validator of the gzip-compressed form of what tag names (another
// representation, so another tag): "-gz" inside the quotation marks.
std::string GzipTag(const std::string& tag);

// Whether a file of this name is worth compressing (text: html, js, css,
// json, svg, xml).
bool CompressibleFile(std::string_view fileName);

// The log document's body read from a log file: "<entry>" elements with one
// CDATA line each after the client's handle, then "<queryHandle>" with the
// number of counted lines. Lines are read in pieces of at most 255 bytes
// (each piece a line of its own); a piece shorter than 4 bytes with its line
// feed is neither listed nor counted. Without a handle nothing is listed;
// handle 0 lists the last line; a handle beyond the file lists every line.
// The stream must be seekable (it is read twice when the handle is beyond it).
std::string LogLinesToXml(std::istream& in, std::string_view url);

// The six fields of the output form, each at most 31 characters.
struct FormFields {
    std::string value, addressUp, action, token, type, id;
    bool Complete() const;
};

// An application/x-www-form-urlencoded body, fed in pieces. Keys other than
// the six of FormFields end the parsing (the fields before stay); a value is
// cut to 31 characters; "+" and %XX are decoded; at most 1024 bytes of one
// key or value are looked at.
class FormParser {
public:
    explicit FormParser(FormFields& fields) : m_fields(fields) {}
    void Feed(const char* data, std::size_t size);
    // The body is complete: the field being read is stored.
    void Finish();
    bool Stopped() const { return m_stopped; }

private:
    void Store();
    void Put(char c);

    FormFields& m_fields;
    std::string m_key;
    std::string m_value;
    bool m_inValue = false;
    bool m_stopped = false;
    int m_escape = 0;       // hex digits still expected after '%'
    int m_escapeValue = 0;
};

// Whether the path of a request URI as it came on the wire (the part before
// '?') holds a control character (below 0x20, or 0x7F) raw or as a %XX
// escape. The daemon hands the path on decoded, as a C string: a "%00"
// would end it early ("/page.js%00.txt" would name "/page.js").
bool PathHasControl(std::string_view uri);

// The answer of a GET path: the first row of the route table that matches.
struct WebRoute {
    enum Kind {
        LogDocument, ErrorDocument, WebSocketText, SetupDocument, EventDocument, TokenDocument,
        LogFile,       // file in the log path
        SysLog,        // "/messages" in the system log directory
        InfoPage,      // regenerated "/info.html" in the www path
        WwwFile,       // file in the www path
        SvgFile,       // file in the SVG screens path
        ContentFile,   // file in the files path
        Metrics,       // the monitoring figures in the Prometheus text format
        PageDocument,  // a JSON document of the operator's page, named by file
        JavaScriptFile,  // a file of the system's JavaScript libraries
    };
    enum Gate { None, Logging, Syslog, Events, GenInfo, Config };
    Kind kind;
    Gate gate;
    std::string file;  // the file name for the file routes
};
WebRoute FindRoute(std::string_view path);

// Who may have what: a viewer looks (plant, values, events, trends, alarms,
// logs, the setup without its secrets); an operator also commands,
// acknowledges alarms and reads the line traffic (its frames may carry what
// only an operator should see). Without a web user every client is a
// viewer. The form token is handed to anyone: a command is refused for the
// role whatever token it carries.
enum class WebRole { Viewer, Operator };
const char* RoleName(WebRole role);
// Whether the role may have the route's answer (a GET).
bool RoleMay(WebRole role, const WebRoute& route);
// What a role may do, one line for the setup check and the docs.
const char* RoleRights(WebRole role);

// Hexadecimal upper-case text of n bytes from the system's random source
// (getrandom); throws std::runtime_error when the source fails.
std::string RandomHex(std::size_t bytes);
// Fills a buffer from the system's random source; throws on failure.
void FillRandom(void* buffer, std::size_t size);

// The floating-point text of the documents: the standard stream form (at
// most 6 significant digits).
std::string FloatText(float value);

} // namespace Gateway::Web
