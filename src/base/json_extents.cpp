#include "base/json_extents.h"

#include "base/json_input.h"

namespace base::json {

namespace {

    bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool ends_scalar(char c)
    {
        return is_space(c) || c == ',' || c == ':' || c == ']' || c == '}' || c == '[' || c == '{'
            || c == '"';
    }

}

bool Extents::take(char c)
{
    space();
    if (m_at < m_text.size() && m_text[m_at] == c) {
        ++m_at;
        return true;
    }
    return false;
}

std::optional<std::string_view> Extents::value()
{
    space();
    auto start = m_at;
    if (m_at == m_text.size())
        return std::nullopt;
    char first = m_text[m_at];
    if (first == '"') {
        if (!pass_text())
            return std::nullopt;
    } else if (first == '{' || first == '[') {
        // The closings still awaited, innermost last: a closing of the other kind breaks the frame.
        std::string awaited;
        for (;;) {
            if (m_at == m_text.size())
                return std::nullopt;
            char c = m_text[m_at];
            if (c == '"') {
                if (!pass_text())
                    return std::nullopt;
                continue;
            }
            ++m_at;
            if (c == '{' || c == '[') {
                awaited.push_back(c == '{' ? '}' : ']');
            } else if (c == '}' || c == ']') {
                if (awaited.back() != c)
                    return std::nullopt;
                awaited.pop_back();
                if (awaited.empty())
                    break;
            }
        }
    } else {
        while (m_at < m_text.size() && !ends_scalar(m_text[m_at]))
            ++m_at;
        if (m_at == start)
            return std::nullopt;
    }
    return m_text.substr(start, m_at - start);
}

bool Extents::at_end()
{
    space();
    return m_at == m_text.size();
}

void Extents::space()
{
    while (m_at < m_text.size() && is_space(m_text[m_at]))
        ++m_at;
}

// From an opening quote past its closing one.
bool Extents::pass_text()
{
    ++m_at;
    while (m_at < m_text.size()) {
        char c = m_text[m_at++];
        if (c == '\\')
            ++m_at;
        else if (c == '"')
            return true;
    }
    return false;
}

std::optional<std::string> text_of(std::string_view raw)
{
    TextInput in(raw);
    auto token = in.next();
    if (!token || token->kind != Kind::string || !in.finish())
        return std::nullopt;
    return std::string(token->string);
}

bool for_each_raw_element(std::string_view raw, const std::function<bool(std::string_view)>& each)
{
    Extents in(raw);
    if (!in.take('['))
        return false;
    if (!in.take(']')) {
        do {
            auto element = in.value();
            if (!element || !each(*element))
                return false;
        } while (in.take(','));
        if (!in.take(']'))
            return false;
    }
    return in.at_end();
}

bool for_each_raw_member(
    std::string_view raw, const std::function<bool(std::string_view key, std::string_view value)>& each)
{
    Extents in(raw);
    if (!in.take('{'))
        return false;
    if (!in.take('}')) {
        do {
            auto key = in.value();
            if (!key || !key->starts_with('"') || !in.take(':'))
                return false;
            auto value = in.value();
            if (!value || !each(*key, *value))
                return false;
        } while (in.take(','));
        if (!in.take('}'))
            return false;
    }
    return in.at_end();
}

}
