#pragma once

// What the item scanner needs of scan review and feedback: the review store that records scans
// while reviewer access is open, and the feedback offer of a result with its upload. The scanner
// calls them through one interface set at setup; until those modules fill it, the default keeps
// no records (so there is nothing to close) and offers no feedback. The scanner itself always
// hands an outcome for every record it opened.

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/desktop.h"
#include "shell/app.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scanner {

// One prepared feedback offer for a scan result. Copies share the image and the first outcome
// tried. The card record carries only its id and whether it was sent.
struct Feedback {
    // A random version-4 UUID, 36 characters.
    std::string id;
    bool submitted = false;
    std::shared_ptr<const std::vector<std::uint8_t>> png;
    base::json::Value metadata = base::json::Value::object();
    std::shared_ptr<base::Guarded<std::optional<std::string>>> first_outcome
        = std::make_shared<base::Guarded<std::optional<std::string>>>();

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Feedback>(
            "struct Feedback", field("id", &Feedback::id), field("submitted", &Feedback::submitted));
    }
};

// The review crop of one scan.
struct ReviewImage {
    std::string record_id;
    // BGRA rows of the whole frame, shared with the frame.
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::size_t width = 0;
    std::size_t height = 0;
    std::array<std::size_t, 2> cursor {};
    // [left, top, right, bottom)
    std::array<std::size_t, 4> crop {};
    std::string mode;
};

class Review {
public:
    virtual ~Review() = default;

    // Reviewer access is unlocked for this run.
    virtual bool enabled() { return false; }
    // Opens the review store when reviewer access is on; run on a thread of its own.
    virtual void initialize(const shell::AppHandle&) { }
    // A new record for a scan: shortcut label, game mode, the configuration and the trigger as
    // JSON. Nothing while reviewer access is locked or when no record could be opened.
    virtual std::optional<std::string> begin(const shell::AppHandle&, std::string_view /*label*/,
        std::string_view /*mode*/, const base::json::Value& /*config*/, const base::json::Value& /*trigger*/)
    {
        return std::nullopt;
    }
    // Closes a record with its outcome object. Never fails towards the scanner.
    virtual void finish(std::string_view /*record_id*/, const base::json::Value& /*outcome*/) { }
    // Notes whether the result card was shown.
    virtual void presented(std::string_view /*record_id*/, bool /*shown*/) { }
    // Stores the scan's crop as the record's image (on a background thread of the store's own).
    virtual void image(const shell::AppHandle&, ReviewImage) { }
    // The source fingerprint sent with feedback; the same for every scan of the process.
    virtual std::string fingerprint() { return {}; }

    // The feedback offer for a result: the frame, the cursor, the recognised item's bounds when
    // known and the metadata to send. Nothing when no offer can be made.
    virtual std::optional<Feedback> evidence(std::span<const std::uint8_t> /*pixels*/, std::size_t /*width*/,
        std::size_t /*height*/, std::array<std::size_t, 2> /*cursor*/,
        std::optional<std::array<std::uint32_t, 4>> /*bounds*/, base::json::Value /*metadata*/)
    {
        return std::nullopt;
    }
    // Sends the user's verdict ("wrong" or "missed"); the service's answer or the text to show.
    virtual Result<base::json::Value> upload(const Feedback&, std::string_view /*outcome*/)
    {
        return std::unexpected(std::string(kFeedbackUnavailable));
    }

    static constexpr std::string_view kFeedbackUnavailable
        = "Feedback is temporarily unavailable. Try again.";
};

// The review and feedback the scanner uses: the one installed at setup, else the default above.
std::shared_ptr<Review> review();
// Installs the program's review and feedback; null restores the default. Any thread.
void install_review(std::shared_ptr<Review> review);

}
