#pragma once

// The item scanner's live state: the card the player sees, the saved (pinned) cards, the price
// labels over the game and the bookkeeping of the per-pass tick; and the records sent to the
// front-end ("scanner-state", "scanner-tags", "scanner-prices"). Records with declared fields keep
// their declared key order.

#include "base/json.h"
#include "market/quote.h"
#include "platform/desktop.h"
#include "scanner/config.h"
#include "scanner/frame.h"
#include "scanner/review.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scanner {

inline constexpr std::string_view kScannerUnavailable = "Scanner unavailable";
inline constexpr std::string_view kNewScan = "Start a new scan.";

inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kSelecting = "selecting";
inline constexpr std::string_view kAnalyzing = "analyzing";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kSearch = "search";

// Saved cards are filed under this prefix followed by the scan id in decimal.
inline constexpr std::string_view kSavedPrefix = "saved-";
inline constexpr std::size_t kMaxSavedCards = 12;

using MonoClock = std::chrono::steady_clock;

struct Candidate {
    std::string id;
    std::string name;
    double score = 0;
    std::string evidence;
    std::optional<market::Quote> quote;

    bool operator==(const Candidate&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Candidate>("struct Candidate", field("id", &Candidate::id),
            field("name", &Candidate::name), field("score", &Candidate::score),
            field("evidence", &Candidate::evidence), field("quote", &Candidate::quote));
    }
};

struct PinnedCard {
    std::uint64_t id = 0;
    std::string name;

    bool operator==(const PinnedCard&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<PinnedCard>(
            "struct PinnedCard", field("id", &PinnedCard::id), field("name", &PinnedCard::name));
    }
};

struct ScanRecord {
    std::uint64_t scanId = 0;
    Candidate item;
    std::string mode;
    std::uint64_t at = 0;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<ScanRecord>("struct ScanRecord", field("scanId", &ScanRecord::scanId),
            field("item", &ScanRecord::item), field("mode", &ScanRecord::mode), field("at", &ScanRecord::at));
    }
};

// The card record.
struct View {
    std::vector<PinnedCard> pinnedCards;
    std::optional<Feedback> feedback;
    bool pinned = false;
    std::uint64_t id = 0;
    std::string status { kIdle };
    Config config;
    std::string mode;
    std::string language;
    std::optional<std::string> error;
    std::vector<Candidate> candidates;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool stale = false;
    std::uint64_t fetchedAt = 0;
    std::vector<ScanRecord> history;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<View>("struct View", field("pinnedCards", &View::pinnedCards),
            field("feedback", &View::feedback), field("pinned", &View::pinned), field("id", &View::id),
            field("status", &View::status), field("config", &View::config), field("mode", &View::mode),
            field("language", &View::language), field("error", &View::error),
            field("candidates", &View::candidates), field("width", &View::width),
            field("height", &View::height), field("stale", &View::stale),
            field("fetchedAt", &View::fetchedAt), field("history", &View::history));
    }
};

// One price label over the game; bounds in client pixels [left, top, right, bottom].
struct Tag {
    std::uint64_t scanId = 0;
    Candidate item;
    std::string mode;
    std::array<std::uint32_t, 4> bounds {};
    // Unix ms; 0 = never.
    std::uint64_t expiresAt = 0;
    bool pinned = false;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Tag>("struct Tag", field("scanId", &Tag::scanId), field("item", &Tag::item),
            field("mode", &Tag::mode), field("bounds", &Tag::bounds), field("expiresAt", &Tag::expiresAt),
            field("pinned", &Tag::pinned));
    }
};

struct TagView {
    Config config;
    std::vector<Tag> tags;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string language;
    // Always null.
    std::optional<std::array<std::int32_t, 4>> pending;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<TagView>("struct TagView", field("config", &TagView::config),
            field("tags", &TagView::tags), field("width", &TagView::width), field("height", &TagView::height),
            field("language", &TagView::language), field("pending", &TagView::pending));
    }
};

// The payload of "scanner-prices".
struct PriceUpdate {
    std::uint64_t id = 0;
    std::string mode;
    std::uint64_t fetchedAt = 0;
    bool stale = false;
    std::vector<Candidate> candidates;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<PriceUpdate>("struct PriceUpdate", field("id", &PriceUpdate::id),
            field("mode", &PriceUpdate::mode), field("fetchedAt", &PriceUpdate::fetchedAt),
            field("stale", &PriceUpdate::stale), field("candidates", &PriceUpdate::candidates));
    }
};

// A pinned card kept while another card is current; its view has an empty pinned-card list.
struct SavedCard {
    View view;
    MonoClock::time_point started;
    platform::WindowHandle window;
};

enum class FocusKind { Related, Unknown, External };

struct FocusDecision {
    bool visible = false;
    bool abandoned = false;
    bool operator==(const FocusDecision&) const = default;
};

// Whether the foreground stayed with the game and the scanner's windows: a moment without any
// foreground window right after a related one does not hide the cards, and only an uninterrupted
// 700 ms with another application in front counts as leaving.
struct FocusContinuity {
    static constexpr auto kUnknownGrace = std::chrono::milliseconds(300);
    static constexpr auto kLeaveAfter = std::chrono::milliseconds(700);

    std::optional<MonoClock::time_point> outside_since;
    bool last_related = false;

    FocusDecision observe(FocusKind kind, MonoClock::time_point now);
};

struct Inner {
    std::uint64_t config_revision = 0;
    FocusContinuity focus;
    std::optional<platform::WindowHandle> hover_target;
    std::map<std::string, SavedCard> cards;
    View view;
    std::optional<Frame> frame;
    MonoClock::time_point started = MonoClock::now();
    std::optional<MonoClock::time_point> hover_paused_at;
    std::vector<std::uint16_t> suppressed_releases;
    bool escape_down = false;
    std::uint8_t mouse_buttons = 0;
    platform::GameRect rect;
    platform::WindowHandle window;
    std::vector<Tag> tags;
    std::array<std::uint32_t, 4> bounds {};
    bool tags_shown = false;
    platform::Point anchor;
    bool located = false;
    // Offer ids whose verdict is on its way: a second submit meanwhile would upload it twice.
    std::set<std::string> feedback_sending;
};

// The next scan id of this process: 1, 2, 3, ...
std::uint64_t next_scan_id();

std::string saved_key(std::uint64_t id);

// The deadline of a card's labels in Unix ms: 0 when pinned or without a lifetime, otherwise
// now + the lifetime left (never negative). All values in milliseconds.
std::uint64_t card_deadline(std::uint64_t now, std::uint64_t elapsed, std::uint64_t lifetime, bool pinned);

// The card window is wanted: the scanner is on, the focus allows it, the card is not idle and it
// is either being selected or cards are shown at all.
bool card_visible(const Config& config, std::string_view status, bool focus_visible);

// Operations on the locked state, used by every part of the scanner.
// Keeps the current card among the saved cards when it is pinned.
void stash_current(Inner& inner);
struct Released {
    platform::WindowHandle window;
    bool restored = false;
};
// Closes the current card: brings back the newest saved card, else starts a new idle card.
Released release_current(Inner& inner);
// Installs a configuration: new idle card, no saved cards, no labels.
void apply_config(Inner& inner, Config config);
// The current card with its pinned-card list filled.
View snapshot_of(const Inner& inner);
// The labels to draw at `now_ms`.
TagView tag_view_of(const Inner& inner, std::uint64_t now_ms);

}
