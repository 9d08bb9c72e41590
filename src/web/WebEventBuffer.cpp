#include "web/WebEventBuffer.h"

namespace Gateway::Web {

namespace {

const char* Flag(bool on)
{
    return on ? "true" : "false";
}

} // namespace

uint64_t WebEventBuffer::Append(const WebEventFields& fields)
{
    const uint64_t id = ++m_lastId;
    std::string text;
    text.reserve(160 + fields.addressUp.size());
    text += "<entry id=\"";
    text += std::to_string(id);
    text += "\" type=\"";
    text += fields.type;
    text += "\" addressUp=\"";
    AppendXmlEscaped(text, fields.addressUp);
    text += "\" timestamp=\"";
    AppendXmlEscaped(text, fields.timestamp);
    text += "\" isInvalid=\"";
    text += Flag(fields.invalid);
    text += "\" isNotTopical=\"";
    text += Flag(fields.notTopical);
    text += "\" noTime=\"";
    text += Flag(fields.noTime);
    text += "\" isOverflow=\"";
    text += Flag(fields.overflow);
    text += "\" >";
    AppendXmlEscaped(text, fields.content);
    text += "</entry>";
    if (m_entries.size() > kLimit)
        m_entries.pop_front();
    m_entries.push_back(Entry{id, std::move(text)});
    return id;
}

std::size_t WebEventBuffer::AppendAfter(const QueryHandle& handle, std::string& out) const
{
    if (!handle.present)
        return m_entries.size();
    std::size_t start = 0;
    if (handle.numeric) {
        // Ids are consecutive, so the entry is found by arithmetic.
        if (!m_entries.empty() && handle.value >= m_entries.front().id && handle.value <= m_lastId)
            start = static_cast<std::size_t>(handle.value - m_entries.front().id) + 1;
    }
    for (std::size_t i = start; i < m_entries.size(); ++i)
        out += m_entries[i].text;
    return start;
}

void AppendObjectElement(std::string& out, const char* type, const std::string& addressUp, bool invalid,
                         bool notTopical, bool overflow, const std::string& content)
{
    out += "<object type=\"";
    out += type;
    out += "\" addressUp=\"";
    AppendXmlEscaped(out, addressUp);
    out += "\" isInvalid=\"";
    out += Flag(invalid);
    out += "\" isNotTopical=\"";
    out += Flag(notTopical);
    out += "\" noTime=\"true\" isOverflow=\"";
    out += Flag(overflow);
    out += "\">";
    AppendXmlEscaped(out, content);
    out += "</object>";
}

} // namespace Gateway::Web
