#include "base/json.h"

#include "base/encoding.h"
#include "base/hex.h"
#include "base/result.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace base::json {

namespace {

    constexpr bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // The shortest digits that read back to `value` (|value| = digits × 10^(exponent - digits + 1)).
    struct Shortest {
        bool negative = false;
        char digits[24] {};
        int length = 0;
        int exponent = 0; // of the first digit
    };

    Shortest shortest(double value)
    {
        char buffer[40];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        (void)ec;
        Shortest s;
        const char* p = buffer;
        if (*p == '-') {
            s.negative = true;
            ++p;
        }
        for (; p < end && *p != 'e'; ++p) {
            if (*p != '.')
                s.digits[s.length++] = *p;
        }
        if (p < end) {
            ++p;
            bool negative_exponent = *p == '-';
            if (*p == '-' || *p == '+')
                ++p;
            int exponent = 0;
            std::from_chars(p, end, exponent);
            s.exponent = negative_exponent ? -exponent : exponent;
        }
        return s;
    }

    void append_zeros(std::string& out, int count)
    {
        if (count > 0)
            out.append(static_cast<std::size_t>(count), '0');
    }

    // Rust's debug form of a string, which is how error texts quote found strings.
    std::string quote_for_error(std::string_view text)
    {
        std::string out = "\"";
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[16];
                    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, c, 16);
                    (void)ec;
                    out += "\\u{";
                    out.append(hex, end);
                    out += "}";
                } else if (c == 0xc2 && i + 1 < text.size()
                    && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
                    // C1 control characters, U+0080 to U+009F.
                    char hex[16];
                    auto [end, ec]
                        = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned char>(text[i + 1]), 16);
                    (void)ec;
                    out += "\\u{";
                    out.append(hex, end);
                    out += "}";
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        out += '"';
        return out;
    }

    void append_utf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

}

// ---------------------------------------------------------------------------------------------
// Error texts

std::string describe(const Token& token)
{
    switch (token.kind) {
    case Kind::null:
        return "null";
    case Kind::boolean:
        return token.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
        return "integer `" + std::to_string(token.unsigned_integer) + "`";
    case Kind::negative_integer:
        return "integer `" + std::to_string(token.negative_integer) + "`";
    case Kind::floating:
        return "floating point `" + display_double(token.floating) + "`";
    case Kind::string:
        return "string " + quote_for_error(token.string);
    case Kind::array:
        return "sequence";
    case Kind::object:
        return "map";
    }
    return "unknown";
}

std::unexpected<std::string> invalid_type(const Input& in, const Token& found, std::string_view expected)
{
    std::string message = "invalid type: " + describe(found) + ", expected ";
    message += expected;
    return std::unexpected(in.fail(std::move(message)));
}

std::unexpected<std::string> invalid_value(const Input& in, const Token& found, std::string_view expected)
{
    std::string message = "invalid value: " + describe(found) + ", expected ";
    message += expected;
    return std::unexpected(in.fail(std::move(message)));
}

namespace detail {

    std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

    std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

    std::string too_many(std::size_t most) { return "more than " + std::to_string(most) + " elements"; }

    std::string too_many_in_document() { return "too many elements in the document"; }

    std::string invalid_length(std::size_t length, std::string_view expected)
    {
        return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
    }

    Result<void> read_integer(
        Input& in, std::int64_t min, std::uint64_t max, std::string_view name, Token& token)
    {
        auto next = TRY(in.next());
        token = next;
        if (token.kind == Kind::unsigned_integer) {
            if (token.unsigned_integer > max)
                return invalid_value(in, token, name);
            return {};
        }
        if (token.kind == Kind::negative_integer) {
            if (token.negative_integer < min)
                return invalid_value(in, token, name);
            return {};
        }
        return invalid_type(in, token, name);
    }

}

// ---------------------------------------------------------------------------------------------
// Text input

namespace {

    struct TextState final : Input {
        explicit TextState(std::string_view text)
            : m_text(text)
        {
        }

        Result<Token> next() override;
        Result<std::optional<std::string_view>> next_key() override;
        Result<bool> next_element() override;
        Result<void> skip() override;
        Result<bool> take_null() override;
        std::string fail(std::string message) const override;
        std::string too_many_elements(std::size_t declared) const override;
        Result<void> finish();

        std::string error_at(std::string message, std::size_t column) const;
        std::string syntax_error(std::string message) const;
        // Past the separator before the next entry of the array or object open here (`close` ends
        // it): false once it closes.
        Result<bool> next_entry(char close, std::string_view eof);
        void skip_whitespace();
        Result<std::string_view> read_string();
        Result<void> read_number(Token& token);
        Result<void> read_escape(std::string& into);

        std::string_view m_text;
        std::size_t m_position = 0;
        std::size_t m_line = 1;
        std::size_t m_line_start = 0;
        int m_depth = 0;
        std::array<bool, kMaxDepth + 2> m_first {};
        std::string m_scratch;
    };

}

ForwardingInput::ForwardingInput(std::unique_ptr<Input> inner)
    : m_inner(std::move(inner))
{
}

Result<Token> ForwardingInput::next() { return m_inner->next(); }
Result<std::optional<std::string_view>> ForwardingInput::next_key() { return m_inner->next_key(); }
Result<bool> ForwardingInput::next_element() { return m_inner->next_element(); }
Result<void> ForwardingInput::skip() { return m_inner->skip(); }
Result<bool> ForwardingInput::take_null() { return m_inner->take_null(); }
std::string ForwardingInput::fail(std::string message) const { return m_inner->fail(std::move(message)); }
std::string ForwardingInput::too_many_elements(std::size_t declared) const
{
    return m_inner->too_many_elements(declared);
}
Result<void> ForwardingInput::count_member() { return m_inner->count_member(); }

TextInput::TextInput(std::string_view text)
    : ForwardingInput(std::make_unique<TextState>(text))
{
}

Result<void> TextInput::finish() { return static_cast<TextState&>(inner()).finish(); }

BudgetedTextInput::BudgetedTextInput(std::string_view text, std::size_t max_elements)
    : ForwardingInput(std::make_unique<TextInput>(text))
    , m_text(&static_cast<TextInput&>(inner()))
    , m_left(max_elements)
{
}

Result<bool> BudgetedTextInput::next_element()
{
    auto more = ForwardingInput::next_element();
    if (more && *more) {
        if (m_left == 0)
            return std::unexpected(fail(detail::too_many_in_document()));
        --m_left;
    }
    return more;
}

Result<void> BudgetedTextInput::count_member()
{
    if (m_left == 0)
        return std::unexpected(fail(detail::too_many_in_document()));
    --m_left;
    return {};
}

Result<void> BudgetedTextInput::finish() { return m_text->finish(); }

namespace {

    // Counts object members as well as array elements: a document kept whole as a Value pays for
    // each of them, and `{"a":{},"b":{}}` builds as much as `[{},{}]`.
    class ValueBudgetInput final : public ForwardingInput {
    public:
        ValueBudgetInput(std::string_view text, std::size_t max_values)
            : ForwardingInput(std::make_unique<TextInput>(text))
            , m_text(&static_cast<TextInput&>(inner()))
            , m_left(max_values)
        {
        }

        Result<bool> next_element() override
        {
            auto more = ForwardingInput::next_element();
            if (more && *more && !take())
                return std::unexpected(fail(detail::too_many_in_document()));
            return more;
        }

        Result<std::optional<std::string_view>> next_key() override
        {
            auto key = ForwardingInput::next_key();
            if (key && *key && !take())
                return std::unexpected(fail(detail::too_many_in_document()));
            return key;
        }

        Result<void> finish() { return m_text->finish(); }

    private:
        bool take()
        {
            if (m_left == 0)
                return false;
            --m_left;
            return true;
        }

        TextInput* m_text;
        std::size_t m_left;
    };

}

std::string TextState::error_at(std::string message, std::size_t column) const
{
    message += " at line ";
    message += std::to_string(m_line);
    message += " column ";
    message += std::to_string(column);
    return message;
}

std::string TextState::fail(std::string message) const
{
    return error_at(std::move(message), m_position - m_line_start);
}

// Points at the offending character itself, or just past the end at the end of the input.
std::string TextState::syntax_error(std::string message) const
{
    std::size_t column = m_position - m_line_start;
    if (m_position < m_text.size())
        ++column;
    return error_at(std::move(message), column);
}

std::string TextState::too_many_elements(std::size_t) const { return syntax_error("trailing characters"); }

void TextState::skip_whitespace()
{
    while (m_position < m_text.size()) {
        char c = m_text[m_position];
        if (!is_whitespace(c))
            return;
        ++m_position;
        if (c == '\n') {
            ++m_line;
            m_line_start = m_position;
        }
    }
}

Result<void> TextState::finish()
{
    skip_whitespace();
    if (m_position != m_text.size())
        return std::unexpected(syntax_error("trailing characters"));
    return {};
}

Result<Token> TextState::next()
{
    skip_whitespace();
    if (m_position >= m_text.size())
        return std::unexpected(syntax_error("EOF while parsing a value"));
    Token token;
    auto literal = [&](std::string_view word) -> Result<void> {
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (m_position >= m_text.size())
                return std::unexpected(syntax_error("EOF while parsing a value"));
            if (m_text[m_position] != word[i])
                return std::unexpected(syntax_error("expected ident"));
            ++m_position;
        }
        return {};
    };
    char c = m_text[m_position];
    switch (c) {
    case 'n':
        TRY(literal("null"));
        token.kind = Kind::null;
        return token;
    case 't':
        TRY(literal("true"));
        token.kind = Kind::boolean;
        token.boolean = true;
        return token;
    case 'f':
        TRY(literal("false"));
        token.kind = Kind::boolean;
        return token;
    case '"': {
        auto text = TRY(read_string());
        token.kind = Kind::string;
        token.string = text;
        return token;
    }
    case '[':
    case '{':
        if (m_depth >= kMaxDepth)
            return std::unexpected(syntax_error("recursion limit exceeded"));
        ++m_depth;
        m_first[static_cast<std::size_t>(m_depth)] = true;
        ++m_position;
        token.kind = c == '[' ? Kind::array : Kind::object;
        return token;
    default:
        if (c == '-' || is_digit(c)) {
            TRY(read_number(token));
            return token;
        }
        return std::unexpected(syntax_error("expected value"));
    }
}

Result<bool> TextState::take_null()
{
    skip_whitespace();
    if (m_position < m_text.size() && m_text[m_position] == 'n') {
        TRY(next());
        return true;
    }
    return false;
}

Result<bool> TextState::next_entry(char close, std::string_view eof)
{
    skip_whitespace();
    if (m_position >= m_text.size())
        return std::unexpected(syntax_error(std::string(eof)));
    bool& first = m_first[static_cast<std::size_t>(m_depth)];
    if (m_text[m_position] == close) {
        ++m_position;
        --m_depth;
        return false;
    }
    if (!first) {
        if (m_text[m_position] != ',')
            return std::unexpected(syntax_error(std::string("expected `,` or `") + close + "`"));
        ++m_position;
        skip_whitespace();
        if (m_position < m_text.size() && m_text[m_position] == close)
            return std::unexpected(syntax_error("trailing comma"));
    }
    first = false;
    return true;
}

Result<std::optional<std::string_view>> TextState::next_key()
{
    static constexpr std::string_view eof = "EOF while parsing an object";
    auto more = TRY(next_entry('}', eof));
    if (!more)
        return std::optional<std::string_view>();
    if (m_position >= m_text.size())
        return std::unexpected(syntax_error(std::string(eof)));
    if (m_text[m_position] != '"')
        return std::unexpected(syntax_error("key must be a string"));
    auto key = TRY(read_string());
    skip_whitespace();
    if (m_position >= m_text.size())
        return std::unexpected(syntax_error(std::string(eof)));
    if (m_text[m_position] != ':')
        return std::unexpected(syntax_error("expected `:`"));
    ++m_position;
    return std::optional<std::string_view>(key);
}

Result<bool> TextState::next_element() { return next_entry(']', "EOF while parsing a list"); }

Result<void> TextState::skip()
{
    auto token = TRY(next());
    if (token.kind == Kind::array)
        return for_each_element(*this, [this] { return skip(); });
    if (token.kind == Kind::object)
        return for_each_key(*this, [this](std::string_view) { return skip(); });
    return {};
}

Result<std::string_view> TextState::read_string()
{
    ++m_position; // the opening quotation mark
    std::size_t start = m_position;
    bool copied = false;
    while (m_position < m_text.size()) {
        auto c = static_cast<unsigned char>(m_text[m_position]);
        if (c == '"') {
            std::string_view result
                = copied ? std::string_view(m_scratch) : m_text.substr(start, m_position - start);
            ++m_position;
            return result;
        }
        if (c == '\\') {
            if (!copied) {
                m_scratch.assign(m_text.substr(start, m_position - start));
                copied = true;
            }
            TRY(read_escape(m_scratch));
            continue;
        }
        if (c < 0x20)
            return std::unexpected(
                syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
        std::size_t length = 1;
        if (c >= 0x80) {
            auto character = decode_utf8_at(m_text, m_position);
            if (!character.valid)
                return std::unexpected(syntax_error("invalid unicode code point"));
            length = character.length;
        }
        if (copied)
            m_scratch.append(m_text.substr(m_position, length));
        m_position += length;
    }
    return std::unexpected(syntax_error("EOF while parsing a string"));
}

Result<void> TextState::read_escape(std::string& into)
{
    ++m_position; // the backslash
    if (m_position >= m_text.size())
        return std::unexpected(syntax_error("EOF while parsing a string"));
    char c = m_text[m_position++];
    if (c != 'u') {
        static constexpr std::string_view kEscapes = "\"\\/bfnrt";
        static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
        auto at = kEscapes.find(c);
        if (at == std::string_view::npos) {
            --m_position;
            return std::unexpected(syntax_error("invalid escape"));
        }
        into += kMeanings[at];
        return {};
    }
    auto hex4 = [&]() -> Result<std::uint32_t> {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            if (m_position >= m_text.size())
                return std::unexpected(syntax_error("EOF while parsing a string"));
            int digit = base::hex_digit_value(m_text[m_position]);
            if (digit < 0)
                return std::unexpected(syntax_error("invalid escape"));
            code = code * 16 + static_cast<std::uint32_t>(digit);
            ++m_position;
        }
        return code;
    };
    auto code = TRY(hex4());
    if (code >= 0xdc00 && code <= 0xdfff)
        return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
    if (code >= 0xd800 && code <= 0xdbff) {
        if (m_position + 1 >= m_text.size() || m_text[m_position] != '\\' || m_text[m_position + 1] != 'u')
            return std::unexpected(syntax_error("unexpected end of hex escape"));
        m_position += 2;
        auto low = TRY(hex4());
        if (low < 0xdc00 || low > 0xdfff)
            return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
        append_utf8(into, 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00));
        return {};
    }
    append_utf8(into, code);
    return {};
}

Result<void> TextState::read_number(Token& token)
{
    std::size_t start = m_position;
    bool negative = m_text[m_position] == '-';
    if (negative)
        ++m_position;
    auto at_digit = [&] { return m_position < m_text.size() && is_digit(m_text[m_position]); };
    if (!at_digit())
        return std::unexpected(syntax_error("invalid number"));

    std::uint64_t magnitude = 0;
    bool overflow = false;
    int integer_digits = 0; // significant digits before the point
    if (m_text[m_position] == '0') {
        ++m_position;
        if (at_digit())
            return std::unexpected(syntax_error("invalid number"));
    } else {
        while (at_digit()) {
            auto digit = static_cast<std::uint64_t>(m_text[m_position] - '0');
            if (magnitude > (UINT64_MAX - digit) / 10)
                overflow = true;
            else
                magnitude = magnitude * 10 + digit;
            ++integer_digits;
            ++m_position;
        }
    }
    bool floating = false;
    int leading_fraction_zeros = 0;
    bool fraction_nonzero = false;
    if (m_position < m_text.size() && m_text[m_position] == '.') {
        floating = true;
        ++m_position;
        if (!at_digit())
            return std::unexpected(syntax_error("invalid number"));
        while (at_digit()) {
            if (m_text[m_position] != '0')
                fraction_nonzero = true;
            else if (!fraction_nonzero)
                ++leading_fraction_zeros;
            ++m_position;
        }
    }
    long long exponent = 0;
    if (m_position < m_text.size() && (m_text[m_position] == 'e' || m_text[m_position] == 'E')) {
        floating = true;
        ++m_position;
        bool negative_exponent = false;
        if (m_position < m_text.size() && (m_text[m_position] == '+' || m_text[m_position] == '-')) {
            negative_exponent = m_text[m_position] == '-';
            ++m_position;
        }
        if (!at_digit())
            return std::unexpected(syntax_error("invalid number"));
        while (at_digit()) {
            if (exponent < 1'000'000)
                exponent = exponent * 10 + (m_text[m_position] - '0');
            ++m_position;
        }
        if (negative_exponent)
            exponent = -exponent;
    }

    if (!floating && !overflow) {
        if (!negative) {
            token.kind = Kind::unsigned_integer;
            token.unsigned_integer = magnitude;
            return {};
        }
        // A negative zero, or a magnitude beyond the signed range, becomes a floating-point number.
        if (magnitude != 0 && magnitude <= (std::uint64_t(1) << 63)) {
            token.kind = Kind::negative_integer;
            token.negative_integer = static_cast<std::int64_t>(0 - magnitude);
            return {};
        }
        token.kind = Kind::floating;
        token.floating = -static_cast<double>(magnitude);
        return {};
    }

    double value = 0.0;
    const char* first = m_text.data() + start;
    const char* last = m_text.data() + m_position;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range || std::isinf(value)) {
        // Decimal position of the first significant digit tells overflow from underflow.
        long long magnitude_exponent
            = integer_digits > 0 ? integer_digits + exponent : exponent - leading_fraction_zeros;
        bool zero = integer_digits == 0 && !fraction_nonzero;
        if (!zero && magnitude_exponent > 0)
            return std::unexpected(fail("number out of range"));
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != last) {
        return std::unexpected(syntax_error("invalid number"));
    }
    token.kind = Kind::floating;
    token.floating = value;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Value input

namespace {

    struct ValueState final : Input {
        explicit ValueState(const Value& root)
            : m_pending(&root)
        {
        }

        Result<Token> next() override;
        Result<std::optional<std::string_view>> next_key() override;
        Result<bool> next_element() override;
        Result<void> skip() override;
        Result<bool> take_null() override;
        std::string fail(std::string message) const override;
        std::string too_many_elements(std::size_t declared) const override;

        struct Frame {
            const Value* container;
            Value::const_iterator at;
        };
        const Value* m_pending;
        std::vector<Frame> m_frames;
    };

}

ValueInput::ValueInput(const Value& root)
    : ForwardingInput(std::make_unique<ValueState>(root))
{
}

Result<Token> ValueState::next()
{
    Token token;
    const Value* value = m_pending;
    m_pending = nullptr;
    if (!value)
        return std::unexpected(std::string("expected value"));
    switch (value->type()) {
    case Value::value_t::boolean:
        token.kind = Kind::boolean;
        token.boolean = value->get<bool>();
        break;
    case Value::value_t::number_unsigned:
        token.kind = Kind::unsigned_integer;
        token.unsigned_integer = value->get<std::uint64_t>();
        break;
    case Value::value_t::number_integer: {
        auto number = value->get<std::int64_t>();
        if (number >= 0) {
            token.kind = Kind::unsigned_integer;
            token.unsigned_integer = static_cast<std::uint64_t>(number);
        } else {
            token.kind = Kind::negative_integer;
            token.negative_integer = number;
        }
        break;
    }
    case Value::value_t::number_float:
        token.kind = Kind::floating;
        token.floating = value->get<double>();
        break;
    case Value::value_t::string:
        token.kind = Kind::string;
        token.string = value->get_ref<const std::string&>();
        break;
    case Value::value_t::array:
        token.kind = Kind::array;
        m_frames.push_back({ value, value->begin() });
        break;
    case Value::value_t::object:
        token.kind = Kind::object;
        m_frames.push_back({ value, value->begin() });
        break;
    default:
        token.kind = Kind::null;
        break;
    }
    return token;
}

Result<bool> ValueState::take_null()
{
    if (m_pending && m_pending->is_null()) {
        m_pending = nullptr;
        return true;
    }
    return false;
}

Result<std::optional<std::string_view>> ValueState::next_key()
{
    if (m_frames.empty())
        return std::unexpected(std::string("expected an object"));
    Frame& frame = m_frames.back();
    if (frame.at == frame.container->end()) {
        m_frames.pop_back();
        return std::optional<std::string_view>();
    }
    const std::string& key = frame.at.key();
    m_pending = &*frame.at;
    ++frame.at;
    return std::optional<std::string_view>(key);
}

Result<bool> ValueState::next_element()
{
    if (m_frames.empty())
        return std::unexpected(std::string("expected an array"));
    Frame& frame = m_frames.back();
    if (frame.at == frame.container->end()) {
        m_frames.pop_back();
        return false;
    }
    m_pending = &*frame.at;
    ++frame.at;
    return true;
}

Result<void> ValueState::skip()
{
    m_pending = nullptr;
    return {};
}

std::string ValueState::fail(std::string message) const { return message; }

std::string ValueState::too_many_elements(std::size_t) const
{
    std::size_t length = m_frames.empty() ? 0 : m_frames.back().container->size();
    return detail::invalid_length(length, "fewer elements in array");
}

// ---------------------------------------------------------------------------------------------
// Values and scalar codecs

Value scalar_value(const Token& token)
{
    switch (token.kind) {
    case Kind::boolean:
        return token.boolean;
    case Kind::unsigned_integer:
        return token.unsigned_integer;
    case Kind::negative_integer:
        return token.negative_integer;
    case Kind::floating:
        return token.floating;
    case Kind::string:
        return std::string(token.string);
    default:
        return nullptr;
    }
}

Result<void> skip_rest(Input& in, const Token& first)
{
    if (first.kind == Kind::array)
        return for_each_element(in, [&] { return in.skip(); });
    if (first.kind == Kind::object)
        return for_each_key(in, [&](std::string_view) { return in.skip(); });
    return {};
}

Result<void> Codec<Value>::read(Input& in, Value& out)
{
    auto token = TRY(in.next());
    switch (token.kind) {
    case Kind::null:
    case Kind::boolean:
    case Kind::unsigned_integer:
    case Kind::negative_integer:
    case Kind::floating:
    case Kind::string:
        out = scalar_value(token);
        return {};
    case Kind::array:
        out = Value::array();
        return for_each_element(in, [&]() -> Result<void> {
            Value item;
            if (auto ok = read(in, item); !ok)
                return ok;
            out.push_back(std::move(item));
            return {};
        });
    case Kind::object:
        out = Value::object();
        return for_each_key(in, [&](std::string_view key) -> Result<void> {
            TRY(in.count_member());
            std::string name(key);
            Value item;
            if (auto ok = read(in, item); !ok)
                return ok;
            out[std::move(name)] = std::move(item);
            return {};
        });
    }
    return {};
}

Result<Value> parse(std::string_view text)
{
    TextInput in(text);
    Value value;
    TRY(Codec<Value>::read(in, value));
    TRY(in.finish());
    return value;
}

Result<std::vector<std::string_view>> array_entries(std::string_view text, std::size_t max_entries)
{
    TextState in(text);
    auto token = TRY(in.next());
    if (token.kind != Kind::array)
        return invalid_type(in, token, "a sequence");
    std::vector<std::string_view> entries;
    TRY(for_each_element(in, [&]() -> Result<void> {
        if (entries.size() == max_entries)
            return std::unexpected(in.fail(detail::too_many_in_document()));
        in.skip_whitespace();
        auto start = in.m_position;
        TRY(in.skip());
        entries.push_back(text.substr(start, in.m_position - start));
        return {};
    }));
    TRY(in.finish());
    return entries;
}

Result<Value> parse(std::string_view text, std::size_t max_values)
{
    ValueBudgetInput in(text, max_values);
    Value value;
    TRY(Codec<Value>::read(in, value));
    TRY(in.finish());
    return value;
}

Result<void> Codec<bool>::read(Input& in, bool& out)
{
    auto token = TRY(in.next());
    if (token.kind != Kind::boolean)
        return invalid_type(in, token, "a boolean");
    out = token.boolean;
    return {};
}

Result<void> Codec<double>::read(Input& in, double& out)
{
    auto token = TRY(in.next());
    switch (token.kind) {
    case Kind::unsigned_integer:
        out = static_cast<double>(token.unsigned_integer);
        return {};
    case Kind::negative_integer:
        out = static_cast<double>(token.negative_integer);
        return {};
    case Kind::floating:
        out = token.floating;
        return {};
    default:
        return invalid_type(in, token, "f64");
    }
}

Value Codec<double>::to_value(double value)
{
    if (!std::isfinite(value))
        return nullptr;
    return value;
}

Result<void> Codec<std::string>::read(Input& in, std::string& out)
{
    auto token = TRY(in.next());
    if (token.kind != Kind::string)
        return invalid_type(in, token, "a string");
    out.assign(token.string);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

    // The escape of a byte the writer does not give as it stands, at `out` (up to 6 bytes).
    char* escape(char* out, unsigned char c)
    {
        static constexpr char kHex[] = "0123456789abcdef";
        *out++ = '\\';
        switch (c) {
        case '"':
        case '\\':
            *out++ = static_cast<char>(c);
            return out;
        case '\b':
            *out++ = 'b';
            return out;
        case '\t':
            *out++ = 't';
            return out;
        case '\n':
            *out++ = 'n';
            return out;
        case '\f':
            *out++ = 'f';
            return out;
        case '\r':
            *out++ = 'r';
            return out;
        default:
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xf];
            return out;
        }
    }

    constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}

void write_string(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c))
            continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        char escaped[6];
        out.append(escaped, escape(escaped, c));
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

bool plain_string(std::string_view text)
{
    for (char c : text) {
        if (needs_escape(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

char* write_string(char* out, std::string_view text)
{
    *out++ = '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c))
            continue;
        std::memcpy(out, text.data() + plain, i - plain);
        out = escape(out + (i - plain), c);
        plain = i + 1;
    }
    std::memcpy(out, text.data() + plain, text.size() - plain);
    out += text.size() - plain;
    *out++ = '"';
    return out;
}

void write_double(std::string& out, double value)
{
    char text[kDoubleRoom];
    out.append(text, write_double(text, value));
}

char* write_double(char* out, double value)
{
    auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    auto zeros = [&out](int count) {
        for (; count > 0; --count)
            *out++ = '0';
    };
    if (!std::isfinite(value)) {
        put("null");
        return out;
    }
    Shortest s = shortest(value);
    if (s.negative)
        *out++ = '-';
    std::string_view digits(s.digits, static_cast<std::size_t>(s.length));
    int length = s.length;
    int point = s.exponent + 1; // digits before the decimal point
    int k = point - length; // value = digits × 10^k
    if (k >= 0 && point <= 16) {
        put(digits);
        zeros(k);
        put(".0");
    } else if (point > 0 && point <= 16) {
        put(digits.substr(0, static_cast<std::size_t>(point)));
        *out++ = '.';
        put(digits.substr(static_cast<std::size_t>(point)));
    } else if (point > -5 && point <= 0) {
        put("0.");
        zeros(-point);
        put(digits);
    } else {
        *out++ = digits[0];
        if (length > 1) {
            *out++ = '.';
            put(digits.substr(1));
        }
        *out++ = 'e';
        out = std::to_chars(out, out + 4, point - 1).ptr; // -324 to 308
    }
    return out;
}

std::string display_double(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    Shortest s = shortest(value);
    std::string out;
    if (s.negative)
        out += '-';
    std::string_view digits(s.digits, static_cast<std::size_t>(s.length));
    int point = s.exponent + 1;
    if (point <= 0) {
        out += "0.";
        append_zeros(out, -point);
        out += digits;
    } else if (point >= s.length) {
        out += digits;
        append_zeros(out, point - s.length);
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

void Writer::separate()
{
    if (m_need_comma)
        m_out += ',';
}

void Writer::null()
{
    separate();
    m_out += "null";
    m_need_comma = true;
}

void Writer::boolean(bool value)
{
    separate();
    m_out += value ? "true" : "false";
    m_need_comma = true;
}

template <class Integer> void Writer::integer(Integer value)
{
    separate();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    m_out.append(buffer, end);
    m_need_comma = true;
}

void Writer::number(std::uint64_t value) { integer(value); }

void Writer::number(std::int64_t value) { integer(value); }

void Writer::number(double value)
{
    separate();
    write_double(m_out, value);
    m_need_comma = true;
}

void Writer::string(std::string_view value)
{
    separate();
    write_string(m_out, value);
    m_need_comma = true;
}

void Writer::begin_object()
{
    separate();
    m_out += '{';
    m_need_comma = false;
}

void Writer::key(std::string_view key)
{
    separate();
    write_string(m_out, key);
    m_out += ':';
    m_need_comma = false;
}

void Writer::end_object()
{
    m_out += '}';
    m_need_comma = true;
}

void Writer::begin_array()
{
    separate();
    m_out += '[';
    m_need_comma = false;
}

void Writer::end_array()
{
    m_out += ']';
    m_need_comma = true;
}

void Writer::value(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::boolean:
        boolean(value.get<bool>());
        return;
    case Value::value_t::number_unsigned:
        number(value.get<std::uint64_t>());
        return;
    case Value::value_t::number_integer:
        number(value.get<std::int64_t>());
        return;
    case Value::value_t::number_float:
        number(value.get<double>());
        return;
    case Value::value_t::string:
        string(value.get_ref<const std::string&>());
        return;
    case Value::value_t::array:
        begin_array();
        for (const auto& item : value)
            this->value(item);
        end_array();
        return;
    case Value::value_t::object:
        begin_object();
        for (const auto& [name, item] : value.items()) {
            key(name);
            this->value(item);
        }
        end_object();
        return;
    default:
        null();
        return;
    }
}

std::string to_text(const Value& value)
{
    std::string out;
    Writer(out).value(value);
    return out;
}

}
