// libFuzzer target for the web server's request handling without a socket.
// The input is a request cut into four parts at the first three NUL bytes:
// the request URI (path and query), the Authorization header's value, the
// POST body (fed to the form parser in pieces whose sizes come from the
// body's first byte) and a log file. Every part goes through the reader that
// meets it in a request: the route table, the query keys, the digest opaque
// value and credentials, the form fields, the log reader, and the escaping
// of the event entries and documents, whose output must read back as the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "web/WebDigest.h"
#include "web/WebEventBuffer.h"
#include "web/WebText.h"

using namespace Gateway::Web;

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string_view NextPart(std::string_view& rest)
{
    const std::size_t end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

// What the documents may hold of a text: the bytes XML forbids become '?'.
std::string Sanitized(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            c = '?';
    }
    return out;
}

// The text of CDATA sections written back to back, or abort when they are
// not well-formed.
std::string ReadCdata(std::string_view text)
{
    std::string content;
    while (!text.empty()) {
        Check(text.substr(0, 9) == "<![CDATA[");
        text.remove_prefix(9);
        const std::size_t end = text.find("]]>");
        Check(end != std::string_view::npos);
        content += text.substr(0, end);
        text.remove_prefix(end + 3);
    }
    return content;
}

std::string Unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        Check(text[i] != '<' && text[i] != '>' && text[i] != '"' && text[i] != '\'');
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        static const struct {
            const char* entity;
            char c;
        } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& e : kEntities) {
            const std::string_view entity(e.entity);
            if (text.substr(i, entity.size()) == entity) {
                out += e.c;
                i += entity.size() - 1;
                known = true;
                break;
            }
        }
        Check(known);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view url = NextPart(rest);
    const std::string_view authorization = NextPart(rest);
    const std::string_view body = NextPart(rest);
    const std::string_view log = rest;

    // The route of the path (the URI before its query) and the query keys
    // of the recorded URI (at most 63 characters).
    const std::string_view path = url.substr(0, url.find('?'));
    const WebRoute route = FindRoute(path);
    Check(route.kind != WebRoute::SvgFile || route.file.find('/') == std::string::npos);
    const std::string_view recorded = url.substr(0, 63);
    const QueryHandle handle = ParseQueryHandle(recorded);
    Check(!handle.numeric || handle.present);
    AsksGeneralInterrogation(recorded);

    const std::string opaque = DigestOpaque(authorization);
    Check(opaque.size() <= 32 && opaque.find('"') == std::string::npos);

    // The digest reader: every value bounded, and the header written back
    // from what it read (each value quoted and escaped) reads the same; an
    // unknown nonce with any count is stale.
    DigestCredentials credentials;
    if (ParseDigestCredentials(authorization, credentials)) {
        const std::pair<const char*, std::string DigestCredentials::*> fields[] = {
            {"username", &DigestCredentials::username}, {"realm", &DigestCredentials::realm},
            {"nonce", &DigestCredentials::nonce},       {"uri", &DigestCredentials::uri},
            {"response", &DigestCredentials::response}, {"qop", &DigestCredentials::qop},
            {"nc", &DigestCredentials::nc},             {"cnonce", &DigestCredentials::cnonce},
            {"opaque", &DigestCredentials::opaque},     {"algorithm", &DigestCredentials::algorithm},
        };
        std::string again = "Digest ";
        for (const auto& field : fields) {
            const std::string& value = credentials.*field.second;
            Check(value.size() <= kDigestValueLength);
            again += std::string(field.first) + "=\"";
            for (char c : value) {
                if (c == '"' || c == '\\')
                    again += '\\';
                again += c;
            }
            again += "\", ";
        }
        DigestCredentials second;
        Check(ParseDigestCredentials(again, second));
        for (const auto& field : fields)
            Check(second.*field.second == credentials.*field.second);
        DigestNonces nonces;
        Check(nonces.Take(credentials.nonce, credentials.nc, 0, 300) == DigestNonces::Use::Stale);
    }

    FormFields fields;
    FormParser parser(fields);
    const std::size_t piece = body.empty() ? 1 : 1 + static_cast<unsigned char>(body[0]) % 64;
    for (std::size_t i = 0; i < body.size() && !parser.Stopped(); i += piece)
        parser.Feed(body.data() + i, std::min(piece, body.size() - i));
    parser.Finish();
    for (const std::string* field : {&fields.value, &fields.addressUp, &fields.action, &fields.token, &fields.type,
                                     &fields.id})
        Check(field->size() <= 31);

    // An event entry and an object element carrying the request's texts.
    WebEventBuffer events;
    WebEventFields entry;
    entry.addressUp = std::string(authorization);
    entry.content = std::string(url);
    events.Append(entry);
    std::string listed;
    events.AppendAfter(handle, listed);
    if (!listed.empty()) {
        const std::size_t start = listed.find("addressUp=\"") + 11;
        const std::size_t end = listed.find('"', start);
        Check(Unescaped(std::string_view(listed).substr(start, end - start)) == Sanitized(authorization));
    }
    std::string object;
    AppendObjectElement(object, "DI", std::string(body), false, false, false, std::string(log));

    // The log document's body: every entry's CDATA reads back unchanged.
    std::istringstream file{std::string(log)};
    const std::string lines = LogLinesToXml(file, recorded);
    Check(lines.size() >= 27 && lines.compare(lines.size() - 14, 14, "</queryHandle>") == 0);
    std::string cdata;
    AppendCdata(cdata, log);
    Check(ReadCdata(cdata) == Sanitized(log));
    return 0;
}
