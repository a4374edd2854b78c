#include "settings_store/steps.h"

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "platform/hotkey.h"

#include <array>
#include <cstdio>
#include <utility>

namespace settings_store {

namespace {

    using base::json::Value;

    constexpr std::size_t kMaxLabelBytes = 100;
    constexpr std::array kSparePauseKeys { "F9", "F10", "F11", "F12" };

    const std::string* string_at(const Value& object, const char* key)
    {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return nullptr;
        return found->get_ptr<const std::string*>();
    }

    // Older versions stored "KeyM" (now the map key) or texts that no longer parse as the capture key.
    bool outdated_capture_key(const std::string& key)
    {
        return key == "KeyM" || !platform::parse_hotkey(key);
    }

    bool usable_pause_key(std::string_view key, std::string_view capture_key)
    {
        return key != "KeyM" && platform::parse_hotkey(key) && !platform::same_hotkey(key, capture_key);
    }

    std::optional<std::string> label_of(const Value& stored, const char* key)
    {
        const std::string* label = string_at(stored, key);
        if (label == nullptr || label->size() > kMaxLabelBytes)
            return std::nullopt;
        return *label;
    }

    // Brings a document of an older version up to date: the onboarding it predates counts as seen, and
    // its capture and pause keys move to usable values, in `stored` and in `base`.
    void migrate_older_document(Value& base, Value& stored)
    {
        if (!stored.contains("onboardingVersion"))
            stored["onboardingVersion"] = 1u;

        if (const std::string* capture = string_at(stored, "captureKey");
            capture && outdated_capture_key(*capture)) {
            stored["captureKey"] = "PrintScreen";
            stored["captureKeyLabel"] = "";
        }

        const std::string* base_capture_text = string_at(base, "captureKey");
        const std::string* base_pause_text = string_at(base, "pauseKey");
        const std::string base_capture = base_capture_text ? *base_capture_text : std::string();
        const std::string base_pause = base_pause_text ? *base_pause_text : std::string();
        const std::string* stored_capture = string_at(stored, "captureKey");
        const std::string capture = stored_capture ? *stored_capture : base_capture;

        const std::string* stored_pause = string_at(stored, "pauseKey");
        const std::string candidate = stored_pause ? *stored_pause : base_pause;
        std::string pause = "F9";
        if (usable_pause_key(candidate, capture)) {
            pause = candidate;
        } else if (usable_pause_key(base_pause, capture)) {
            pause = base_pause;
        } else {
            for (const char* spare : kSparePauseKeys) {
                if (usable_pause_key(spare, capture)) {
                    pause = spare;
                    break;
                }
            }
        }

        if (capture != base_capture && !stored.contains("captureKeyLabel"))
            base["captureKeyLabel"] = "";
        base["captureKey"] = capture;
        if (auto label = label_of(stored, "captureKeyLabel"))
            base["captureKeyLabel"] = std::move(*label);
        base["pauseKey"] = pause;

        std::string pause_label;
        if (pause == candidate) {
            if (auto label = label_of(stored, "pauseKeyLabel"))
                pause_label = std::move(*label);
        }
        base["pauseKeyLabel"] = pause_label;
        stored["pauseKey"] = pause;
        stored["pauseKeyLabel"] = pause_label;
    }

    std::optional<Value> read_stored(
        const Place& place, const std::filesystem::path& folder, std::string_view name, const Value& accepted)
    {
        auto bytes = place.files->read_file(folder / name);
        if (!bytes) {
            place.log("settings: " + std::string(name) + " skipped: " + bytes.error());
            return std::nullopt;
        }
        if (!*bytes)
            return std::nullopt;
        auto object = parse_object(**bytes, [&](std::string_view key) { return accepted.contains(key); });
        if (!object)
            place.log("settings: " + std::string(name) + " skipped: not a JSON object");
        return object;
    }

    Value merge_file(const Place& place, const std::filesystem::path& folder, std::string_view name,
        Value base, const Judge& judge)
    {
        auto stored = read_stored(place, folder, name, base);
        if (!stored)
            return base;
        return merge_values(
            std::move(base), std::move(*stored), judge, [&](std::string_view key, std::string_view reason) {
                place.log("settings: " + std::string(name) + ": refused stored key `" + std::string(key)
                    + "`: " + std::string(reason));
            });
    }

}

void log_to_stderr(std::string_view line)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::optional<Value> parse_object(
    std::string_view bytes, const std::function<bool(std::string_view key)>& wanted)
{
    // Users edit these files: only the keys the merge can take are built, within a budget, and the
    // rest is checked and passed over.
    base::json::BudgetedTextInput in(bytes, kMaxStoredValues);
    auto token = in.next();
    if (!token || token->kind != base::json::Kind::object)
        return std::nullopt;
    Value object = Value::object();
    auto walked = base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
        if (wanted && !wanted(key))
            return in.skip();
        std::string name(key);
        Value value;
        TRY(base::json::Codec<Value>::read(in, value));
        object[name] = std::move(value);
        return {};
    });
    if (!walked || !in.finish())
        return std::nullopt;
    return object;
}

Value merge_values(Value accepted, Value stored, const Judge& judge, const Refused& refused)
{
    if (!accepted.is_object())
        return accepted;
    if (!stored.is_object())
        stored = Value::object();
    migrate_older_document(accepted, stored);

    // The object keeps its keys in byte order, which is the order the keys are judged in. Each key is
    // tried in place and put back when the document with it does not pass.
    for (auto entry = stored.begin(); entry != stored.end(); ++entry) {
        auto slot = accepted.find(entry.key());
        if (slot == accepted.end())
            continue;
        Value previous = std::exchange(*slot, std::move(entry.value()));
        if (auto reason = judge(accepted)) {
            *slot = std::move(previous);
            if (refused)
                refused(entry.key(), *reason);
        }
    }
    return accepted;
}

Value load_document(const Place& place, Value defaults, const Judge& judge)
{
    auto folder = place.folder();
    if (!folder)
        return defaults;
    Value document = merge_file(place, *folder, kBackupFile, std::move(defaults), judge);
    return merge_file(place, *folder, kMainFile, std::move(document), judge);
}

Result<void> write_verified(const Place& place, const std::filesystem::path& folder, std::string_view bytes,
    const std::function<bool(std::string_view bytes)>& reads_back)
{
    FileSystem& files = *place.files;
    auto failed = [&](const std::string& cause) {
        place.log("settings: save failed: " + cause);
        return base::error_message("error.save");
    };

    if (auto created = files.create_folders(folder); !created)
        return failed(created.error());

    // base::kept::settings and base::kept::settings_backup, each through its temporary.
    const auto main_temporary = folder / kMainTemporary;
    if (auto written = files.write_file_durably(main_temporary, bytes); !written)
        return failed(written.error());

    // Only a document that reads back from the disk may replace either file: renaming one that does not
    // would lose the user's change at the next start while the caller believes it was stored.
    auto read_back = files.read_file(main_temporary);
    if (!read_back)
        return failed(read_back.error());
    if (!*read_back)
        return failed(std::string(kMainTemporary) + " vanished before it was read back");
    if (!reads_back(**read_back))
        return failed(std::string(kMainTemporary) + " did not read back as a valid document");

    const auto backup_temporary = folder / kBackupTemporary;
    if (auto written = files.write_file_durably(backup_temporary, **read_back); !written)
        return failed(written.error());
    if (auto replaced = files.replace_file(backup_temporary, folder / kBackupFile); !replaced)
        return failed(replaced.error());

    // A main file the load could not read may hold what the user wrote by hand: it is kept aside,
    // beside it, before the save replaces it.
    if (auto current = files.read_file(folder / kMainFile);
        current && *current && !base::trim_unicode_space(**current).empty() && !parse_object(**current)) {
        auto aside = std::string("settings.rejected-") + std::to_string(base::now_ms()) + ".json";
        if (auto moved = files.replace_file(folder / kMainFile, folder / aside); !moved)
            return failed(moved.error());
        place.log(
            "settings: " + std::string(kMainFile) + " was not a JSON object and is kept aside as " + aside);
    }
    if (auto replaced = files.replace_file(main_temporary, folder / kMainFile); !replaced)
        return failed(replaced.error());
    return {};
}

}
