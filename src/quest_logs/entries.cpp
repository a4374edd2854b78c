#include "quest_logs/entries.h"

#include "base/encoding.h"
#include "base/json.h"

#include <array>
#include <cerrno>
#include <unistd.h>

namespace quest_logs {

namespace {

    constexpr std::string_view kSessionMode = "Session mode: ";
    constexpr std::array<std::string_view, 4> kProfileMarkers { "SelectProfile ProfileId:",
        "SelectedProfile ProfileId:", "PrepareSelectedProfileLocally ProfileId:",
        "CompleteSelectedProfile ProfileId:" };
    constexpr std::string_view kNotificationMarker = "Got notification | ChatMessageReceived";
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

    bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool is_account_id(std::string_view text)
    {
        if (text.empty() || text.size() > 24)
            return false;
        for (char c : text)
            if (!is_digit(c))
                return false;
        return true;
    }

    std::string_view first_line(std::string_view text)
    {
        auto end = text.find('\n');
        if (end == std::string_view::npos)
            return text;
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return line;
    }

    std::optional<EntryKind> application_record(std::string_view line)
    {
        if (auto word = token_after(line, kSessionMode))
            return ModeEntry { normalize_mode(*word) };
        bool selects = false;
        for (auto marker : kProfileMarkers)
            selects = selects || line.find(marker) != std::string_view::npos;
        if (!selects)
            return std::nullopt;
        auto profile = token_after(line, "ProfileId:");
        auto account = token_after(line, "AccountId:");
        if (!profile || !account)
            return std::nullopt;
        if (!is_hex_id(*profile) || !is_account_id(*account))
            return ProfileEntry {};
        return ProfileEntry { ascii_lower(*profile), std::string(*account) };
    }

    using base::json::Kind;
    using base::json::Token;

    // What a quest message needs of the game's notification: its type and template, as the last
    // of each key given twice says. Nothing else is built, since the entry is the game's text and
    // may hold anything within its byte cap.
    struct MessageFields {
        Token type;
        std::string template_id;
    };

    // nullopt when the value is well formed but holds no message object with an integer type and
    // a string template; an error when it is not well formed.
    Result<std::optional<MessageFields>> read_message(base::json::Input& in)
    {
        auto root = TRY(in.next());
        if (root.kind != Kind::object) {
            TRY(base::json::skip_rest(in, root));
            return std::nullopt;
        }
        std::optional<Token> type;
        std::optional<std::string> template_id;
        bool message_is_object = false;
        TRY(base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
            if (key != "message")
                return in.skip();
            type.reset();
            template_id.reset();
            auto opening = TRY(in.next());
            message_is_object = opening.kind == Kind::object;
            if (!message_is_object)
                return base::json::skip_rest(in, opening);
            return base::json::for_each_key(in, [&](std::string_view field) -> Result<void> {
                if (field != "type" && field != "templateId")
                    return in.skip();
                auto value = TRY(in.next());
                TRY(base::json::skip_rest(in, value));
                if (field == "type") {
                    type = value;
                    type->string = {};
                } else if (value.kind == Kind::string) {
                    template_id = std::string(value.string);
                } else {
                    template_id.reset();
                }
                return {};
            });
        }));
        if (!message_is_object || !type || !template_id
            || (type->kind != Kind::unsigned_integer && type->kind != Kind::negative_integer))
            return std::nullopt;
        return MessageFields { *type, std::move(*template_id) };
    }

    std::optional<EntryKind> notification_record(std::string_view text)
    {
        if (first_line(text).find(kNotificationMarker) == std::string_view::npos)
            return std::nullopt;
        auto brace = text.find('{');
        if (brace == std::string_view::npos)
            return std::nullopt;
        // One value is read from the brace on; whatever follows it is not the game's message.
        base::json::TextInput input(text.substr(brace));
        auto fields = read_message(input);
        if (!fields || !fields->has_value())
            return std::nullopt;
        const Token& type = (*fields)->type;
        std::uint64_t kind = 0;
        if (type.kind == Kind::unsigned_integer)
            kind = type.unsigned_integer;
        else
            return std::nullopt;
        if (kind < 10 || kind > 12)
            return std::nullopt;
        auto words = base::split_unicode_space((*fields)->template_id);
        if (words.empty() || !is_hex_id(words.front()))
            return std::nullopt;
        return QuestEntry { ascii_lower(words.front()), kind };
    }

    bool is_ascii(std::string_view text)
    {
        unsigned char any = 0;
        for (unsigned char c : text)
            any |= c;
        return any < 0x80;
    }

    // Whether an entry whose first line is `line` can yield a record: every marker a record needs
    // lies in that line. The text of any other entry is only measured, never kept.
    bool may_yield(bool application, std::string_view line)
    {
        if (!application)
            return line.find(kNotificationMarker) != std::string_view::npos;
        return line.find(kSessionMode) != std::string_view::npos
            || line.find("ProfileId:") != std::string_view::npos;
    }

    // Gathers lines into entries and finishes each one when the next stamp line or the end arrives.
    class EntryReader {
    public:
        EntryReader(bool application, std::vector<LogEntry>& entries, std::uint64_t first_sequence)
            : m_application(application)
            , m_entries(entries)
            , m_sequence(first_sequence)
        {
        }

        void line(std::string_view raw)
        {
            // Most lines are valid UTF-8 already: only the others are copied to be mended.
            std::string mended;
            std::string_view view = raw;
            if (!is_ascii(raw) && !base::check_utf8(raw)) {
                mended = base::to_valid_utf8(raw);
                view = mended;
            }
            while (view.starts_with(kByteOrderMark))
                view.remove_prefix(kByteOrderMark.size());
            if (starts_with_stamp(view)) {
                finish();
                ++m_sequence;
                if (view.size() > kMaxEntryBytes) {
                    m_dropped = true;
                    return;
                }
                m_open = true;
                m_size = view.size();
                m_kept = may_yield(m_application, view);
                if (m_kept)
                    m_text.assign(view);
                return;
            }
            if (!m_open)
                return;
            if (m_size + view.size() > kMaxEntryBytes) {
                // The rest of this entry, up to the next stamp line, is ignored with it.
                m_open = false;
                m_text.clear();
                m_dropped = true;
                return;
            }
            m_size += view.size();
            if (m_kept)
                m_text.append(view);
        }

        void finish()
        {
            if (!m_open)
                return;
            m_open = false;
            if (m_kept)
                parse_entry(m_application, std::string_view(m_text).substr(0, kStampLength), m_text,
                    m_sequence, m_entries);
            m_text.clear();
        }

        bool dropped() const { return m_dropped; }

    private:
        bool m_application;
        std::vector<LogEntry>& m_entries;
        std::uint64_t m_sequence;
        bool m_open = false;
        bool m_kept = false;
        bool m_dropped = false;
        std::size_t m_size = 0; // of the open entry's text
        std::string m_text; // the open entry's text, when it is kept
    };

}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with_stamp(std::string_view text)
{
    if (text.size() < kStampLength)
        return false;
    for (std::size_t i = 0; i < kStampLength; ++i) {
        char c = text[i];
        switch (i) {
        case 4:
        case 7:
            if (c != '-')
                return false;
            break;
        case 10:
            if (c != ' ')
                return false;
            break;
        case 13:
        case 16:
            if (c != ':')
                return false;
            break;
        case 19:
            if (c != '.')
                return false;
            break;
        default:
            if (!is_digit(c))
                return false;
        }
    }
    return true;
}

bool is_hex_id(std::string_view text)
{
    if (text.size() != 24)
        return false;
    for (char c : text)
        if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F'))
            return false;
    return true;
}

std::optional<std::string> normalize_mode(std::string_view word)
{
    auto lower = ascii_lower(base::trim_unicode_space(word));
    if (lower == "pvp" || lower == "regular")
        return "regular";
    if (lower == "pve")
        return "pve";
    if (lower == "szn" || lower == "seasonal" || lower == "pvpseason")
        return "pvp-season";
    return std::nullopt;
}

std::optional<std::string_view> token_after(std::string_view line, std::string_view marker)
{
    auto at = line.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto pieces = base::split_unicode_space(line.substr(at + marker.size()), "|");
    if (pieces.empty())
        return std::nullopt;
    return pieces.front();
}

void parse_entry(bool application, std::string_view stamp, std::string_view text, std::uint64_t sequence,
    std::vector<LogEntry>& entries)
{
    if (text.empty())
        return;
    auto record = application ? application_record(first_line(text)) : notification_record(text);
    if (record)
        entries.push_back(LogEntry { std::string(stamp), std::move(*record), sequence });
}

ReadOutcome read_log(int fd, std::uint64_t bytes, bool application, std::vector<LogEntry>& entries,
    std::uint64_t first_sequence, const ReadLimits& limits)
{
    EntryReader reader(application, entries, first_sequence);
    // Most logs fit one read of this.
    std::vector<char> buffer(65'536);
    std::size_t buffered = 0; // bytes of `buffer` not yet taken into a line
    std::size_t offset = 0;
    std::uint64_t left = bytes;
    bool at_end = false;
    std::string line;

    auto early = [&] { return ReadOutcome { false, reader.dropped() }; };

    for (;;) {
        // One line: up to and including the next line feed, or up to the end of the bytes.
        line.clear();
        std::string_view whole;
        bool have_line = false;
        while (!have_line) {
            if (offset == buffered) {
                if (at_end || left == 0) {
                    at_end = true;
                    break;
                }
                auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
                ssize_t got;
                do {
                    got = ::read(fd, buffer.data(), want);
                } while (got < 0 && errno == EINTR);
                if (got < 0)
                    return early();
                if (got == 0) {
                    at_end = true;
                    break;
                }
                left -= static_cast<std::uint64_t>(got);
                buffered = static_cast<std::size_t>(got);
                offset = 0;
            }
            std::string_view rest(buffer.data() + offset, buffered - offset);
            auto feed = rest.find('\n');
            auto take = feed == std::string_view::npos ? rest.size() : feed + 1;
            if (line.size() + take > kMaxLineBytes)
                return early();
            have_line = feed != std::string_view::npos;
            // A line that lies whole in the buffer is used from there.
            if (have_line && line.empty())
                whole = rest.substr(0, take);
            else
                line.append(rest.substr(0, take));
            offset += take;
        }
        std::string_view taken = whole.empty() ? std::string_view(line) : whole;
        if (taken.empty())
            break;
        if (std::chrono::steady_clock::now() - limits.started > limits.time_limit
            || entries.size() > limits.max_entries)
            return early();
        reader.line(taken);
        if (!have_line)
            break;
    }
    reader.finish();
    return ReadOutcome { true, reader.dropped() };
}

}
