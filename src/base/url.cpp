#include "base/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include <unicode/uidna.h>

// The basic URL parser of the URL Standard for an input without a base URL and without a state
// override, on UTF-8 bytes: every byte above 0x7F belongs to a code point that each percent-encode
// set encodes, so encoding byte by byte equals encoding the code point's UTF-8 form.

namespace base {

namespace {

    constexpr std::string_view kInvalid = "invalid URL";

    bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

    std::string lowered(std::string_view text)
    {
        std::string out(text);
        std::ranges::transform(out, out.begin(), lower);
        return out;
    }

    std::optional<std::uint16_t> default_port(std::string_view scheme)
    {
        if (scheme == "http" || scheme == "ws")
            return 80;
        if (scheme == "https" || scheme == "wss")
            return 443;
        if (scheme == "ftp")
            return 21;
        return std::nullopt;
    }

    bool special_scheme(std::string_view scheme)
    {
        return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws"
            || scheme == "wss";
    }

    // Percent-encode sets, each a superset of the one before.
    enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

    bool in_set(unsigned char c, EncodeSet set)
    {
        if (c < 0x20 || c > 0x7E)
            return true;
        auto any_of = [c](std::string_view chars) {
            return chars.find(static_cast<char>(c)) != std::string_view::npos;
        };
        switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return any_of(" \"<>`");
        case EncodeSet::query:
            return any_of(" \"#<>");
        case EncodeSet::special_query:
            return any_of(" \"#<>'");
        case EncodeSet::path:
            return any_of(" \"#<>?^`{}");
        case EncodeSet::userinfo:
            return any_of(" \"#<>?^`{}/:;=@[\\]|");
        }
        return true;
    }

    void append_encoded(std::string& out, std::string_view bytes, EncodeSet set)
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (char byte : bytes) {
            auto c = static_cast<unsigned char>(byte);
            if (in_set(c, set)) {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += byte;
            }
        }
    }

    std::string percent_decode(std::string_view text)
    {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
                out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    bool valid_utf8(std::string_view text)
    {
        for (std::size_t i = 0; i < text.size();) {
            auto c = static_cast<unsigned char>(text[i]);
            std::size_t length = c < 0x80 ? 1
                : (c >> 5) == 0x6         ? 2
                : (c >> 4) == 0xE         ? 3
                : (c >> 3) == 0x1E        ? 4
                                          : 0;
            if (length == 0 || i + length > text.size())
                return false;
            std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80)
                    return false;
                code = (code << 6) | (next & 0x3F);
            }
            static constexpr std::array<std::uint32_t, 5> kMinimum { 0, 0, 0x80, 0x800, 0x10000 };
            if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                return false;
            i += length;
        }
        return true;
    }

    bool forbidden_host_code_point(char c)
    {
        return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
    }

    bool forbidden_domain_code_point(char c)
    {
        auto byte = static_cast<unsigned char>(c);
        return forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
    }

    std::vector<std::string_view> split(std::string_view text, char separator)
    {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        for (;;) {
            auto at = text.find(separator, start);
            parts.push_back(
                text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
            if (at == std::string_view::npos)
                return parts;
            start = at + 1;
        }
    }

    // A number of an IPv4 address part: decimal, "0x" hexadecimal or "0" octal; saturates far
    // above any valid value.
    std::optional<std::uint64_t> ipv4_number(std::string_view part)
    {
        if (part.empty())
            return std::nullopt;
        int radix = 10;
        if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
            part.remove_prefix(2);
            radix = 16;
        } else if (part.size() >= 2 && part[0] == '0') {
            part.remove_prefix(1);
            radix = 8;
        }
        std::uint64_t value = 0;
        for (char c : part) {
            int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
            if (digit < 0 || digit >= radix)
                return std::nullopt;
            value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t { 1 } << 40);
        }
        return value;
    }

    bool ends_in_a_number(std::string_view domain)
    {
        auto parts = split(domain, '.');
        if (parts.back().empty()) {
            if (parts.size() == 1)
                return false;
            parts.pop_back();
        }
        auto last = parts.back();
        if (!last.empty() && std::ranges::all_of(last, is_digit))
            return true;
        return ipv4_number(last).has_value();
    }

    Result<std::string> parse_ipv4(std::string_view domain)
    {
        auto parts = split(domain, '.');
        if (parts.back().empty() && parts.size() > 1)
            parts.pop_back();
        if (parts.size() > 4)
            return std::unexpected(std::string(kInvalid));
        std::vector<std::uint64_t> numbers;
        for (auto part : parts) {
            auto number = ipv4_number(part);
            if (!number)
                return std::unexpected(std::string(kInvalid));
            numbers.push_back(*number);
        }
        for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
            if (numbers[i] > 255)
                return std::unexpected(std::string(kInvalid));
        if (numbers.back() >= (std::uint64_t { 1 } << (8 * (5 - numbers.size()))))
            return std::unexpected(std::string(kInvalid));
        std::uint64_t address = numbers.back();
        for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
            address += numbers[i] << (8 * (3 - i));
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += std::to_string((address >> shift) & 0xFF);
            if (shift > 0)
                out += '.';
        }
        return out;
    }

    Result<std::string> parse_ipv6(std::string_view input)
    {
        std::array<std::uint16_t, 8> address {};
        std::size_t piece = 0;
        std::optional<std::size_t> compress;
        std::size_t i = 0;
        auto fail = [] { return Result<std::string>(std::unexpected(std::string(kInvalid))); };
        auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
        if (at(i) == ':') {
            if (at(i + 1) != ':')
                return fail();
            i += 2;
            compress = ++piece;
        }
        while (i < input.size()) {
            if (piece == 8)
                return fail();
            if (input[i] == ':') {
                if (compress)
                    return fail();
                ++i;
                compress = ++piece;
                continue;
            }
            std::uint32_t value = 0;
            std::size_t length = 0;
            while (length < 4 && i < input.size() && is_hex(input[i])) {
                value = value * 16 + hex_value(input[i]);
                ++i;
                ++length;
            }
            if (at(i) == '.') {
                // An IPv4 address in the last two pieces.
                if (length == 0)
                    return fail();
                i -= length;
                if (piece > 6)
                    return fail();
                std::size_t numbers_seen = 0;
                while (i < input.size()) {
                    std::optional<std::uint32_t> number;
                    if (numbers_seen > 0) {
                        if (input[i] == '.' && numbers_seen < 4)
                            ++i;
                        else
                            return fail();
                    }
                    if (!is_digit(at(i)))
                        return fail();
                    while (is_digit(at(i))) {
                        std::uint32_t digit = static_cast<std::uint32_t>(input[i] - '0');
                        if (!number)
                            number = digit;
                        else if (*number == 0)
                            return fail();
                        else
                            number = *number * 10 + digit;
                        if (*number > 255)
                            return fail();
                        ++i;
                    }
                    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *number);
                    ++numbers_seen;
                    if (numbers_seen == 2 || numbers_seen == 4)
                        ++piece;
                }
                if (numbers_seen != 4)
                    return fail();
                break;
            }
            if (at(i) == ':') {
                ++i;
                if (i >= input.size())
                    return fail();
            } else if (i < input.size()) {
                return fail();
            }
            address[piece++] = static_cast<std::uint16_t>(value);
        }
        if (compress) {
            std::size_t swaps = piece - *compress;
            piece = 7;
            while (piece != 0 && swaps > 0) {
                std::swap(address[piece], address[*compress + swaps - 1]);
                --piece;
                --swaps;
            }
        } else if (piece != 8) {
            return fail();
        }
        // The first longest run of two or more zero pieces is written as "::".
        std::size_t best_start = 8, best_length = 1;
        for (std::size_t start = 0; start < 8;) {
            std::size_t end = start;
            while (end < 8 && address[end] == 0)
                ++end;
            if (end - start > best_length) {
                best_start = start;
                best_length = end - start;
            }
            start = end == start ? start + 1 : end;
        }
        std::string out = "[";
        bool ignore_zero = false;
        for (std::size_t k = 0; k < 8; ++k) {
            if (ignore_zero && address[k] == 0)
                continue;
            ignore_zero = false;
            if (k == best_start) {
                out += k == 0 ? "::" : ":";
                ignore_zero = true;
                continue;
            }
            char buffer[8];
            auto written = std::to_chars(buffer, buffer + sizeof buffer, address[k], 16);
            out.append(buffer, written.ptr);
            if (k != 7)
                out += ':';
        }
        return out + "]";
    }

    // UTS 46 processing as the URL Standard sets it: non-transitional, bidi and joiner rules on,
    // hyphen and DNS length rules off.
    Result<std::string> domain_to_ascii(const std::string& domain)
    {
        bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        bool punycode = std::ranges::any_of(split(domain, '.'), [](std::string_view label) {
            return label.size() >= 4 && lowered(label.substr(0, 4)) == "xn--";
        });
        std::string out;
        if (ascii && !punycode) {
            out = lowered(domain);
        } else {
            static UIDNA* idna = [] {
                UErrorCode status = U_ZERO_ERROR;
                return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ
                        | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                    &status);
            }();
            if (!idna)
                return std::unexpected(std::string(kInvalid));
            constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
                | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
                | UIDNA_ERROR_HYPHEN_3_4;
            out.resize(std::max<std::size_t>(domain.size() * 4 + 64, 256));
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                out.data(), static_cast<int32_t>(out.size()), &info, &status);
            if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
                return std::unexpected(std::string(kInvalid));
            out.resize(static_cast<std::size_t>(length));
        }
        if (out.empty() || std::ranges::any_of(out, forbidden_domain_code_point))
            return std::unexpected(std::string(kInvalid));
        return out;
    }

    Result<std::string> parse_host(std::string_view input, bool opaque)
    {
        if (input.starts_with('[')) {
            if (!input.ends_with(']'))
                return std::unexpected(std::string(kInvalid));
            return parse_ipv6(input.substr(1, input.size() - 2));
        }
        if (opaque) {
            if (std::ranges::any_of(input, forbidden_host_code_point))
                return std::unexpected(std::string(kInvalid));
            std::string out;
            append_encoded(out, input, EncodeSet::c0_control);
            return out;
        }
        std::string domain = percent_decode(input);
        if (!valid_utf8(domain))
            return std::unexpected(std::string(kInvalid));
        auto ascii = domain_to_ascii(domain);
        if (!ascii)
            return ascii;
        if (ends_in_a_number(*ascii))
            return parse_ipv4(*ascii);
        return ascii;
    }

    bool windows_drive_letter(std::string_view text, bool normalized)
    {
        return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || (!normalized && text[1] == '|'));
    }

    bool single_dot(std::string_view segment) { return segment == "." || lowered(segment) == "%2e"; }

    bool double_dot(std::string_view segment)
    {
        auto text = lowered(segment);
        return text == ".." || text == ".%2e" || text == "%2e." || text == "%2e%2e";
    }

    void shorten_path(Url& url)
    {
        if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true))
            return;
        if (!url.path.empty())
            url.path.pop_back();
    }

    enum class State {
        scheme_start,
        scheme,
        special_authority_slashes,
        special_authority_ignore_slashes,
        path_or_authority,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

}

bool Url::special() const { return special_scheme(scheme); }

std::string Url::pathname() const
{
    if (opaque_path)
        return path.empty() ? std::string() : path.front();
    std::string out;
    for (const auto& segment : path)
        out += "/" + segment;
    return out;
}

std::string Url::href() const
{
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port)
            out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        out += "/.";
    }
    out += pathname();
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view raw)
{
    // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;

    auto fail = [] { return Result<Url>(std::unexpected(std::string(kInvalid))); };
    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    constexpr char kEnd = '\0';
    // One past the end reads as the end of input; a NUL inside the input is a real code point.
    for (std::size_t pointer = 0; pointer <= input.size(); ++pointer) {
        bool end = pointer == input.size();
        char c = end ? kEnd : input[pointer];
        auto remaining = [&] { return std::string_view(input).substr(std::min(pointer + 1, input.size())); };
        // The end of a host, port or path part.
        auto part_end
            = [&] { return end || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\'); };
        switch (state) {
        case State::scheme_start:
            if (end || !is_alpha(c))
                return fail();
            buffer += lower(c);
            state = State::scheme;
            break;
        case State::scheme:
            if (!end && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                buffer += lower(c);
            } else if (!end && c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::file;
                } else if (url.special()) {
                    state = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    state = State::path_or_authority;
                    ++pointer;
                } else {
                    url.opaque_path = true;
                    url.path.assign(1, std::string());
                    state = State::opaque_path;
                }
            } else {
                // No scheme, and no base URL to be relative to.
                return fail();
            }
            break;
        case State::special_authority_slashes:
            if (!end && c == '/' && remaining().starts_with('/')) {
                state = State::special_authority_ignore_slashes;
                ++pointer;
            } else {
                state = State::special_authority_ignore_slashes;
                --pointer;
            }
            break;
        case State::special_authority_ignore_slashes:
            if (end || (c != '/' && c != '\\')) {
                state = State::authority;
                --pointer;
            }
            break;
        case State::path_or_authority:
            if (!end && c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --pointer;
            }
            break;
        case State::authority:
            if (!end && c == '@') {
                if (at_sign_seen)
                    buffer = "%40" + buffer;
                at_sign_seen = true;
                for (char byte : buffer) {
                    if (byte == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username,
                        std::string_view(&byte, 1), EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (part_end()) {
                if (at_sign_seen && buffer.empty())
                    return fail();
                pointer -= buffer.size() + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += c;
            }
            break;
        case State::host:
            if (!end && c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return fail();
                auto host = parse_host(buffer, !url.special());
                if (!host)
                    return fail();
                url.host = std::move(*host);
                buffer.clear();
                state = State::port;
            } else if (part_end()) {
                --pointer;
                if (url.special() && buffer.empty())
                    return fail();
                auto host = parse_host(buffer, !url.special());
                if (!host)
                    return fail();
                url.host = std::move(*host);
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += c;
            }
            break;
        case State::port:
            if (!end && is_digit(c)) {
                buffer += c;
            } else if (part_end()) {
                if (!buffer.empty()) {
                    std::uint64_t port = 0;
                    for (char digit : buffer) {
                        port = port * 10 + static_cast<std::uint64_t>(digit - '0');
                        if (port > 65535)
                            return fail();
                    }
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::path_start;
                --pointer;
            } else {
                return fail();
            }
            break;
        case State::file:
            url.host = std::string();
            if (!end && (c == '/' || c == '\\')) {
                state = State::file_slash;
            } else {
                state = State::path;
                --pointer;
            }
            break;
        case State::file_slash:
            if (!end && (c == '/' || c == '\\')) {
                state = State::file_host;
            } else {
                state = State::path;
                --pointer;
            }
            break;
        case State::file_host:
            if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (windows_drive_letter(buffer, false)) {
                    // Kept in the buffer: the path state takes it as the first segment.
                    state = State::path;
                } else if (buffer.empty()) {
                    url.host = std::string();
                    state = State::path_start;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return fail();
                    url.host = *host == "localhost" ? std::string() : std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer += c;
            }
            break;
        case State::path_start:
            if (url.special()) {
                state = State::path;
                if (end || (c != '/' && c != '\\'))
                    --pointer;
            } else if (!end && c == '?') {
                url.query = std::string();
                state = State::query;
            } else if (!end && c == '#') {
                url.fragment = std::string();
                state = State::fragment;
            } else if (!end) {
                state = State::path;
                if (c != '/')
                    --pointer;
            }
            break;
        case State::path:
            if (end || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
                bool slash = !end && (c == '/' || (url.special() && c == '\\'));
                if (double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.path.emplace_back();
                } else if (single_dot(buffer)) {
                    if (!slash)
                        url.path.emplace_back();
                } else {
                    if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false))
                        buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (!end && c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (!end && c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                }
            } else {
                append_encoded(buffer, std::string_view(&c, 1), EncodeSet::path);
            }
            break;
        case State::opaque_path:
            if (!end && c == '?') {
                url.query = std::string();
                state = State::query;
            } else if (!end && c == '#') {
                url.fragment = std::string();
                state = State::fragment;
            } else if (!end) {
                append_encoded(url.path.front(), std::string_view(&c, 1), EncodeSet::c0_control);
            }
            break;
        case State::query:
            if (end || c == '#') {
                append_encoded(
                    *url.query, buffer, url.special() ? EncodeSet::special_query : EncodeSet::query);
                buffer.clear();
                if (!end) {
                    url.fragment = std::string();
                    state = State::fragment;
                }
            } else {
                buffer += c;
            }
            break;
        case State::fragment:
            if (!end)
                append_encoded(*url.fragment, std::string_view(&c, 1), EncodeSet::fragment);
            break;
        }
    }
    // A state the input ended in before its authority or path began.
    if (state == State::scheme_start || state == State::scheme)
        return fail();
    return url;
}

}
