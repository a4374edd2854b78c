#include "loot/state.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/set_aside.h"
#include "engine/folder.h"
#include "loot/watcher.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace loot {

namespace {

    constexpr std::string_view kStateFailed = "loot.failed";
    // The longest text kept per item field in the history: the readings are short, and a commit
    // stores what the front-end sends without a test.
    constexpr std::size_t kItemTextLimit = 256;
    constexpr std::size_t kCandidateLimit = 32;

    std::optional<std::uint64_t> entry_size(const std::filesystem::path& path)
    {
        std::error_code error;
        auto status = std::filesystem::symlink_status(path, error);
        if (error || !std::filesystem::exists(status))
            return std::nullopt;
        auto size = std::filesystem::file_size(path, error);
        if (error)
            return std::nullopt;
        return size;
    }

    bool exists_as_entry(const std::filesystem::path& path)
    {
        std::error_code error;
        auto status = std::filesystem::symlink_status(path, error);
        return !error && std::filesystem::exists(status);
    }

    // Reads a file below `limit` bytes whole; nothing for a missing, larger or unreadable one.
    std::optional<std::string> read_below(const std::filesystem::path& path, std::uint64_t limit)
    {
        auto size = entry_size(path);
        if (!size || *size >= limit)
            return std::nullopt;
        auto text = base::read_file(path, limit - 1);
        if (!text)
            return std::nullopt;
        return std::move(*text);
    }

    // Bytes a character takes in JSON text: control characters and quotes are escaped.
    std::size_t escaped_size(unsigned char c)
    {
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            return 2;
        return c < 0x20 ? 6 : 1;
    }

    // Cuts a text to at most `limit` bytes as written in JSON (without its quotes), without
    // splitting a UTF-8 character.
    void bound_text(std::string& text, std::size_t limit)
    {
        std::size_t used = 0, end = 0;
        while (end < text.size()) {
            used += escaped_size(static_cast<unsigned char>(text[end]));
            if (used > limit)
                break;
            ++end;
        }
        if (end == text.size())
            return;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        text.resize(end);
    }

    bool is_bare_name(std::string_view filename)
    {
        std::filesystem::path path { std::string(filename) };
        auto last = path.filename().string();
        return !last.empty() && last == filename && base::check_utf8(last).has_value();
    }

    // Why a file present at load was refused; nothing for a readable one.
    std::string read_refusal(const std::filesystem::path& path, std::uint64_t limit)
    {
        auto size = entry_size(path);
        if (!size)
            return "its size cannot be read";
        if (*size >= limit)
            return std::to_string(*size) + " bytes, more than can be read";
        return "it cannot be read";
    }

    // The draft left at the last exit, or nothing; a draft that cannot be restored is renamed
    // aside, so that the next request does not delete what the user has not reviewed.
    std::optional<loot_recognition::RaidLoot> load_draft(
        const std::filesystem::path& path, const std::vector<loot_recognition::RaidLoot>& history)
    {
        // An emptied file is a draft that was dropped but could not be removed.
        if (!exists_as_entry(path) || entry_size(path) == std::uint64_t { 0 })
            return std::nullopt;
        std::optional<loot_recognition::RaidLoot> draft;
        std::string refusal;
        if (auto text = read_below(path, kPendingReadLimit)) {
            if (auto read = base::json::from_text<loot_recognition::RaidLoot>(*text, kPendingElementLimit))
                draft = std::move(*read);
            else
                refusal = "not a loot record (" + read.error() + ")";
        } else {
            refusal = read_refusal(path, kPendingReadLimit);
        }
        if (draft && draft->items.size() > kItemLimit) {
            refusal = std::to_string(draft->items.size()) + " items, more than " + std::to_string(kItemLimit);
            draft.reset();
        }
        if (!refusal.empty()) {
            (void)base::set_aside(path, "loot", refusal);
            return std::nullopt;
        }
        // Committed already: the file is stale, not the user's unsaved work.
        if (std::ranges::any_of(
                history, [&](const loot_recognition::RaidLoot& entry) { return entry.id == draft->id; }))
            return std::nullopt;
        return draft;
    }

}

Result<std::filesystem::path> screenshot_path(
    std::string_view folder, std::string_view filename, std::uint64_t limit)
{
    auto checked = engine::check_folder(folder);
    if (!checked)
        return base::error_message("error.folder");
    if (!is_bare_name(filename))
        return base::error_message(kStateFailed);
    auto path = std::filesystem::path(*checked) / std::string(filename);
    if (!engine::is_plain_file(path))
        return base::error_message(kStateFailed);
    auto size = entry_size(path);
    if (!size || *size > limit)
        return base::error_message(kStateFailed);
    return path;
}

std::optional<std::string> screenshot_image(std::string_view folder, std::string_view filename)
{
    auto path = screenshot_path(folder, filename, kScreenshotLimit);
    if (!path)
        return std::nullopt;
    auto bytes = base::read_file(*path, base::kept::screenshots.cap);
    if (!bytes)
        return std::nullopt;
    return "data:image/png;base64," + base::encode_base64(*bytes);
}

Result<std::shared_ptr<Loot>> Loot::load(Host host)
{
    std::filesystem::path folder { std::string(kFolderName) };
    if (host.app_data_folder) {
        if (auto base_folder = host.app_data_folder())
            folder = *base_folder / kFolderName;
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    auto shared = std::make_shared<Shared>();
    LootState state;
    auto history_path = folder / base::kept::loot_history.name();
    if (auto text = read_below(history_path, kHistoryReadLimit)) {
        // Entry by entry: one that cannot be read is left out, and the file is kept aside before
        // the next write, rather than every entry hidden with it.
        auto history = base::json::entries_from_text<loot_recognition::RaidLoot>(
            *text, kHistoryEntryLimit, kHistoryElementLimit);
        if (!history) {
            shared->history_rejected = "not a list of loot records (" + history.error() + ")";
        } else {
            if (history->dropped > 0)
                shared->history_rejected = std::to_string(history->dropped)
                    + " loot record(s) that cannot be read left out (" + history->first_error + ")";
            state.history = std::move(history->kept);
        }
    } else if (exists_as_entry(history_path)) {
        shared->history_rejected = read_refusal(history_path, kHistoryReadLimit);
    }

    std::optional<loot_recognition::RaidLoot> draft
        = load_draft(folder / base::kept::loot_pending.name(), state.history);
    if (draft) {
        std::erase_if(draft->items, [](const loot_recognition::LootItem& item) { return !item.firVerified; });
        if (auto settings = host.settings ? host.settings() : std::nullopt)
            state.image = screenshot_image(settings->folder, draft->filename);
        state.draft = std::move(draft);
        state.status = "review";
    }
    *shared->state.lock_taking_over() = std::move(state);
    shared->host = std::move(host);

    std::shared_ptr<Loot> loot(new Loot());
    loot->m_wake_up = std::make_shared<WakeUp>();
    loot->m_history_path = std::move(history_path);
    loot->m_shared = shared;
    try {
        std::thread(watcher_thread, loot->m_wake_up, shared).detach();
    } catch (const std::system_error&) {
        return base::error_message("failed to spawn thread");
    }
    return loot;
}

Loot::~Loot()
{
    // The last sender gone: the watcher ends.
    if (m_wake_up)
        m_wake_up->close();
}

std::filesystem::path Loot::pending_path() const { return m_history_path.parent_path() / kPendingName; }

LootSnapshot Loot::snapshot() const { return *m_shared->state.lock_taking_over(); }

bool busy(const Loot& loot)
{
    const auto& state = loot.shared()->state;
    auto read = state.read();
    return !read || (*read)->status == "waiting" || (*read)->status == "analyzing";
}

void emit_state(const Host& host)
{
    if (host.emit)
        host.emit("loot-state", R"({"changed":true})");
}

Result<void> remove_entry(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error)
        return base::error_message(error.message());
    return {};
}

void drop_pending_file(const Host& host, const std::filesystem::path& path)
{
    auto removed = host.remove_file ? host.remove_file(path) : remove_entry(path);
    if (removed || !exists_as_entry(path))
        return;
    // An empty file reads as no draft, so the dropped draft does not come back at the next start.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

Result<LootSnapshot> cancel_pending(Loot& loot)
{
    auto& shared = *loot.shared();
    auto state = shared.state.lock();
    if (!state)
        return base::error_message(kStateFailed);
    auto& current = **state;
    if (current.status != "waiting" && current.status != "analyzing")
        return current;
    shared.generation.fetch_add(1);
    {
        auto slot = shared.slot.lock();
        if (!slot)
            return base::error_message(kStateFailed);
        slot->operator*().reset();
    }
    current.phaseStartedAt = 0;
    if (current.status == "analyzing" && current.draft) {
        // Only a re-analysis runs with a draft in place: the draft under review stays, with its file.
        current.status = "review";
        return current;
    }
    current.status = "idle";
    current.draft.reset();
    current.image.reset();
    current.error.reset();
    drop_pending_file(shared.host, loot.pending_path());
    return current;
}

void bound_record(loot_recognition::RaidLoot& record)
{
    if (record.items.size() > kItemLimit)
        record.items.resize(kItemLimit);
    for (auto& item : record.items) {
        bound_text(item.text, kItemTextLimit);
        bound_text(item.priceAt, kItemTextLimit);
        if (item.candidates.size() > kCandidateLimit)
            item.candidates.resize(kCandidateLimit);
        for (auto& candidate : item.candidates)
            bound_text(candidate, kItemTextLimit);
    }
}

std::vector<loot_recognition::RaidLoot> history_with(
    loot_recognition::RaidLoot newest, const std::vector<loot_recognition::RaidLoot>& stored)
{
    bound_record(newest);
    std::vector<loot_recognition::RaidLoot> history;
    auto older = std::min(stored.size(), kHistoryLimit - 1);
    history.reserve(older + 1);
    history.push_back(std::move(newest));
    history.insert(history.end(), stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(older));
    // "[" and "]", and one comma between records.
    std::uint64_t total = 2;
    std::size_t kept = 0;
    for (const auto& record : history) {
        std::uint64_t size = base::json::to_text(record).size() + (kept > 0 ? 1 : 0);
        if (total + size >= kHistoryReadLimit)
            break;
        total += size;
        ++kept;
    }
    // The commit is refused then, and nothing is dropped.
    if (kept == 0)
        return {};
    history.resize(kept);
    return history;
}

void log_dropped(std::size_t stored, std::size_t written)
{
    auto dropped = stored + 1 - std::min(written, stored + 1);
    if (dropped == 0)
        return;
    auto over_count = std::min(dropped, stored + 1 > kHistoryLimit ? stored + 1 - kHistoryLimit : 0);
    auto over_size = dropped - over_count;
    std::string why;
    if (over_count > 0)
        why = std::to_string(over_count) + " beyond " + std::to_string(kHistoryLimit) + " entries";
    if (over_size > 0) {
        why += why.empty() ? "" : ", ";
        why += std::to_string(over_size) + " to keep the file below " + std::to_string(kHistoryReadLimit)
            + " bytes";
    }
    std::fprintf(stderr, "loot: %.*s: the %zu oldest entries dropped (%s)\n", int(kHistoryName.size()),
        kHistoryName.data(), dropped, why.c_str());
}

Result<void> write_history(Loot::Shared& shared, const std::filesystem::path& history_path,
    const std::vector<loot_recognition::RaidLoot>& history)
{
    auto text = base::json::to_text(history);
    // A record read in an older form can grow when it is written again.
    if (text.size() >= kHistoryReadLimit)
        return base::error_message(kStateFailed);
    auto temporary = base::sibling_path(history_path, "next");
    if (!base::write_file_durably(temporary, text))
        return base::error_message(kStateFailed);
    if (shared.history_rejected && exists_as_entry(history_path)) {
        // The refused file may hold the user's entries in a form this version cannot read.
        if (!base::set_aside(history_path, "loot", *shared.history_rejected))
            return base::error_message(kStateFailed);
    }
    shared.history_rejected.reset();
    if (!base::replace_file(temporary, history_path))
        return base::error_message(kStateFailed);
    return {};
}

Result<void> write_pending(const std::filesystem::path& path, const loot_recognition::RaidLoot& draft)
{
    auto text = base::json::to_text(draft);
    if (text.size() >= kPendingReadLimit)
        return base::error_message(kStateFailed);
    // Replaced whole or not at all, so a crash never leaves half a draft behind.
    if (!base::write_file_atomically(path, text))
        return base::error_message(kStateFailed);
    return {};
}

}
