// Price-alert rules on real files, the evaluation's state machine with a clock the test moves, the
// notification texts and the alert sound.

#include "price_alerts/price_alerts.h"
#include "support/file_size_limit.h"

#include "base/file.h"
#include "platform/sound.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include <cmath>
#include <fstream>
#include <set>

namespace {

using price_alerts::PriceAlerts;
using price_alerts::Rule;
using price_alerts::Saved;
using test_support::TempFolder;

constexpr const char* kItem = "5c12613b86f7743bbe2c3f76";
constexpr const char* kId = "0b3e6f59-1c44-4a1e-9b7a-6cde0a7d3f10";

Rule rule(
    std::string id = kId, double target = 500, std::string direction = "below", std::string mode = "regular")
{
    return Rule { std::move(id), kItem, "Graphics card", std::move(mode), target, std::move(direction), true,
        false };
}

market::Quote quote(std::optional<double> price, std::string id = kItem, bool banned = false)
{
    market::Quote q;
    q.id = std::move(id);
    q.name = "Graphics card";
    q.price = price;
    q.banned = banned;
    return q;
}

void write(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The notifier's effects in order, and a clock in seconds that the test moves.
struct Alarms {
    std::vector<std::string> effects;
    std::map<std::string, bool> switches;
    std::string language = "en";
    bool sound = true;

    price_alerts::Notifier notifier()
    {
        price_alerts::Notifier n;
        n.emit = [this](const std::string& event, const std::string& payload) {
            effects.push_back(event + " " + payload);
        };
        n.enabled = [this](std::string_view feature) {
            auto found = switches.find(std::string(feature));
            return found == switches.end() || found->second;
        };
        n.settings = [this] { return std::pair { language, sound }; };
        n.request_attention = [this] { effects.push_back("attention"); };
        n.play_sound = [this] { effects.push_back("sound"); };
        n.toast = [this](const std::string& title, const std::string& body) {
            effects.push_back("toast " + title + " | " + body);
        };
        n.now_ms = [] { return 0; };
        n.complain = [this](std::string_view line) { effects.push_back("stderr " + std::string(line)); };
        return n;
    }
};

class PriceAlertsTest : public testing::Test {
protected:
    TempFolder folder;
    std::filesystem::path file = folder / "app" / "price-alerts-v1.json";
    Alarms alarms;
    std::uint64_t now = 1'800'000'000;
    std::chrono::steady_clock::time_point monotonic {};

    std::shared_ptr<PriceAlerts> make(bool rejected = false, std::vector<Saved> list = {})
    {
        auto alerts = std::make_shared<PriceAlerts>(file, std::move(list), alarms.notifier(), rejected);
        alerts->now_seconds = [this] { return now; };
        alerts->monotonic_now = [this] { return monotonic; };
        return alerts;
    }
    void advance(std::uint64_t seconds)
    {
        now += seconds;
        monotonic += std::chrono::seconds(seconds);
    }
    std::vector<std::string> take()
    {
        auto effects = std::move(alarms.effects);
        alarms.effects.clear();
        return effects;
    }
    nlohmann::json stored() { return nlohmann::json::parse(base::read_file(file).value()); }
    std::vector<std::filesystem::path> kept_aside() const { return test_support::kept_aside(file); }
};

TEST(Rule, ValidityTable)
{
    struct Case {
        const char* why;
        Rule rule;
        bool valid;
    };
    auto with = [](auto change) {
        Rule r = rule();
        change(r);
        return r;
    };
    std::string letters180, letters181;
    for (int i = 0; i < 180; ++i)
        letters180 += "ä";
    letters181 = letters180 + "ä";
    const Case cases[] = {
        { "a plain rule", rule(), true },
        { "id without hyphens", with([](Rule& r) { r.id = "0b3e6f591c444a1e9b7a6cde0a7d3f10"; }), true },
        { "id in braces", with([](Rule& r) { r.id = std::string("{") + kId + "}"; }), true },
        { "id as URN", with([](Rule& r) { r.id = std::string("urn:uuid:") + kId; }), true },
        { "id that is no UUID", with([](Rule& r) { r.id = "alert-1"; }), false },
        { "upper-case item", with([](Rule& r) { r.item = "5C12613B86F7743BBE2C3F76"; }), true },
        { "item of 23 digits", with([](Rule& r) { r.item.pop_back(); }), false },
        { "item with a letter beyond f", with([](Rule& r) { r.item[0] = 'g'; }), false },
        { "name of only spaces", with([](Rule& r) { r.name = "   "; }), false },
        { "name of 180 two-byte letters", with([&](Rule& r) { r.name = letters180; }), true },
        { "name of 181 letters", with([&](Rule& r) { r.name = letters181; }), false },
        { "mode in capitals", with([](Rule& r) { r.mode = "PVE"; }), false },
        { "target 1", with([](Rule& r) { r.target = 1; }), true },
        { "target 1e12", with([](Rule& r) { r.target = 1e12; }), true },
        { "target 0.5", with([](Rule& r) { r.target = 0.5; }), false },
        { "target 1.5e12", with([](Rule& r) { r.target = 1.5e12; }), false },
        { "target not finite", with([](Rule& r) { r.target = std::nan(""); }), false },
        { "direction other than the two", with([](Rule& r) { r.direction = "under"; }), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rule::validate(c.rule), c.valid) << c.why;
}

TEST_F(PriceAlertsTest, SaveAcceptsAHundredRulesAndRefusesMoreOrDuplicatesWithoutChangingAnything)
{
    auto alerts = make();
    std::vector<Rule> hundred;
    for (int i = 0; i < 100; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "0b3e6f59-1c44-4a1e-9b7a-%012d", i);
        hundred.push_back(rule(id));
    }
    ASSERT_TRUE(alerts->replace(hundred));
    EXPECT_EQ(stored().size(), 100u);

    auto more = hundred;
    more.push_back(rule("0b3e6f59-1c44-4a1e-9b7a-999999999999"));
    EXPECT_EQ(alerts->replace(more).error(), "priceAlerts.invalid");
    EXPECT_EQ(alerts->replace({ rule(), rule() }).error(), "priceAlerts.invalid");
    auto bad = rule("0b3e6f59-1c44-4a1e-9b7a-999999999999", 0.5);
    EXPECT_EQ(alerts->replace({ bad }).error(), "priceAlerts.invalid");
    EXPECT_EQ(alerts->rules().size(), 100u);
    EXPECT_EQ(stored().size(), 100u);

    // Ids that differ only in letter case are two rules.
    std::string upper = kId;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(alerts->replace({ rule(), rule(upper) }));
}

TEST_F(PriceAlertsTest, ASaveCarriesTheStateOverOnlyWhileTheConditionStaysTheSame)
{
    struct Case {
        const char* why;
        void (*change)(Rule&);
        bool kept;
    };
    const Case cases[] = {
        { "nothing changed", [](Rule&) {}, true },
        { "only the name", [](Rule& r) { r.name = "GPU"; }, true },
        { "only autoDisable", [](Rule& r) { r.autoDisable = true; }, true },
        { "the target", [](Rule& r) { r.target = 501; }, false },
        { "the direction", [](Rule& r) { r.direction = "above"; }, false },
        { "the mode", [](Rule& r) { r.mode = "pve"; }, false },
        { "the item", [](Rule& r) { r.item = "5c12613b86f7743bbe2c3f77"; }, false },
        { "the enabled flag", [](Rule& r) { r.enabled = false; }, false },
    };
    for (const auto& c : cases) {
        Saved notified { rule(), true, 1'700'000'000, false, 480.0 };
        auto alerts = make(false, { notified });
        Rule changed = rule();
        c.change(changed);
        ASSERT_TRUE(alerts->replace({ changed })) << c.why;
        auto entry = alerts->saved().at(0);
        EXPECT_EQ(entry.notified_at, c.kept ? 1'700'000'000u : 0u) << c.why;
        EXPECT_EQ(entry.last_notified_price.has_value(), c.kept) << c.why;
        EXPECT_EQ(entry.matched, c.kept) << c.why;
    }
}

TEST_F(PriceAlertsTest, StartUpReadTable)
{
    nlohmann::json good = { { "rule", nlohmann::json::parse(base::json::to_text(rule())) } };
    auto entry = [&](const std::string& id) {
        auto e = good;
        e["rule"]["id"] = id;
        return e;
    };
    auto ids = [](const std::vector<Saved>& list) {
        std::vector<std::string> out;
        for (const auto& s : list)
            out.push_back(s.rule.id.substr(24));
        return out;
    };
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::string> ids;
        bool rejected;
    };
    auto id = [](int n) {
        char text[40];
        std::snprintf(text, sizeof text, "0b3e6f59-1c44-4a1e-9b7a-%012d", n);
        return std::string(text);
    };
    nlohmann::json bad_mode = nlohmann::json::array({ entry(id(1)), entry(id(2)), entry(id(3)) });
    bad_mode[2]["rule"]["mode"] = "arena";
    nlohmann::json string_target = bad_mode;
    string_target[2]["rule"]["mode"] = "regular";
    string_target[2]["rule"]["target"] = "500";
    nlohmann::json twice = nlohmann::json::array({ entry(id(1)) });
    std::string twice_text = twice.dump();
    twice_text.insert(twice_text.size() - 2, R"(,"matched":true,"matched":false)");
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) {
        auto e = entry(id(900 + i));
        e["rule"]["target"] = 0;
        many.push_back(e);
    }
    for (int i = 0; i < 120; ++i)
        many.push_back(entry(id(i)));
    std::vector<std::string> first_hundred;
    for (int i = 0; i < 100; ++i)
        first_hundred.push_back(id(i).substr(24));

    const Case cases[] = {
        { "a game mode other than the three drops that entry", bad_mode.dump(),
            { id(1).substr(24), id(2).substr(24) }, false },
        { "a string as target leaves that entry out and the file to be set aside", string_target.dump(),
            { id(1).substr(24), id(2).substr(24) }, true },
        { "a key given twice leaves that entry out", twice_text, {}, true },
        { "invalid rules first: the first hundred valid ones are kept", many.dump(), first_hundred, false },
        { "trailing white space is fine", entry(id(1)).dump().insert(0, "[") + "]\n  ", { id(1).substr(24) },
            false },
        { "text after the array rejects the file", "[]x", {}, true },
        { "an object instead of an array", good.dump(), {}, true },
    };
    for (const auto& c : cases) {
        write(file, c.text);
        bool rejected = false;
        EXPECT_EQ(ids(PriceAlerts::load(file, &rejected)), c.ids) << c.why;
        EXPECT_EQ(rejected, c.rejected) << c.why;
    }

    // Only "rule" is needed; the state takes its defaults.
    write(file, nlohmann::json::array({ good }).dump());
    auto loaded = PriceAlerts::load(file);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], (Saved { rule(), false, 0, false, std::nullopt }));

    std::filesystem::remove(file);
    bool rejected = true;
    EXPECT_TRUE(PriceAlerts::load(file, &rejected).empty());
    EXPECT_FALSE(rejected);
}

TEST_F(PriceAlertsTest, AFileReadBackAfterASaveHoldsTheSameState)
{
    auto alerts = make();
    ASSERT_TRUE(alerts->replace({ rule() }));
    alerts->evaluate("regular", { quote(480) }, now);
    auto saved = alerts->saved();
    EXPECT_EQ(PriceAlerts::load(file), saved);
    auto text = base::read_file(file).value();
    EXPECT_EQ(text.find(' '), text.find("Graphics card") + 8) << "compact apart from the name";
    EXPECT_NE(text.find(R"("notified_at":1800000000)"), std::string::npos) << text;
}

TEST_F(PriceAlertsTest, ARejectedFileIsSetAsideBeforeTheFirstSaveReplacesIt)
{
    std::string oversized(262'145, ' ');
    oversized.replace(0, 2, "[]");
    write(file, oversized);
    bool rejected = false;
    EXPECT_TRUE(PriceAlerts::load(file, &rejected).empty());
    ASSERT_TRUE(rejected);

    auto alerts = make(rejected);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(alerts->replace({ rule() }));
    auto log = testing::internal::GetCapturedStderr();
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::read_file(aside[0]).value(), oversized);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(file.string() + " set aside as " + aside[0].filename().string()), std::string::npos)
        << log;
    EXPECT_EQ(stored().size(), 1u);
    // Only the file this run could not read is kept: the next save replaces its own file.
    ASSERT_TRUE(alerts->replace({}));
    EXPECT_EQ(stored().size(), 0u);
    EXPECT_EQ(kept_aside().size(), 1u);

    // A second rejected file does not replace the first one set aside.
    write(file, "[{");
    auto again = make(true);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(again->replace({ rule() }));
    testing::internal::GetCapturedStderr();
    std::set<std::string> kept;
    for (const auto& each : kept_aside())
        kept.insert(base::read_file(each).value());
    EXPECT_EQ(kept, (std::set<std::string> { oversized, "[{" }));
}

TEST_F(PriceAlertsTest, AnEntryOfAWrongTypeIsLeftOutAloneAndTheOthersSurviveASave)
{
    auto good = nlohmann::json::parse(base::json::to_text(Saved { rule(), false, 0, false, std::nullopt }));
    auto other = good;
    other["rule"]["id"] = "0b3e6f59-1c44-4a1e-9b7a-000000000002";
    auto string_target = good;
    string_target["rule"]["id"] = "0b3e6f59-1c44-4a1e-9b7a-000000000003";
    string_target["rule"]["target"] = "500";
    auto before_1970 = good;
    before_1970["rule"]["id"] = "0b3e6f59-1c44-4a1e-9b7a-000000000004";
    before_1970["notified_at"] = -1;
    auto original = nlohmann::json::array({ good, string_target, other, before_1970 }).dump();
    write(file, original);

    bool rejected = false;
    std::string why;
    auto loaded = PriceAlerts::load(file, &rejected, &why);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].rule, rule());
    EXPECT_EQ(loaded[1].rule.id, "0b3e6f59-1c44-4a1e-9b7a-000000000002");
    EXPECT_TRUE(rejected);
    EXPECT_EQ(base::read_file(file).value(), original) << "untouched until a save";
    EXPECT_NE(why.find("2 price alert(s)"), std::string::npos) << why;

    // The user's list with one rule added: the save keeps the file it could not read whole aside.
    auto alerts = make(rejected, loaded);
    auto rules = alerts->rules();
    auto added = rule();
    added.id = "0b3e6f59-1c44-4a1e-9b7a-000000000005";
    rules.push_back(added);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(alerts->replace(rules));
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(PriceAlerts::load(file).size(), 3u);
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::read_file(aside[0]).value(), original);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(PriceAlertsTest, TheStateMachineFollowsThePriceAndTheCooldown)
{
    struct Step {
        const char* why;
        std::uint64_t after; // seconds since the previous step
        std::optional<double> price;
        bool fires;
        bool matched;
        bool pending;
    };
    const Step steps[] = {
        { "above the target: idle", 0, 520, false, false, false },
        { "reaches the target: fires", 10, 480, true, true, false },
        { "the same price again: nothing", 10, 480, false, true, false },
        { "a better price within 600 s: pending", 100, 479, false, true, true },
        { "still pending before the cooldown", 400, 479, false, true, true },
        { "no usable price leaves it alone", 100, std::nullopt, false, true, true },
        { "after the cooldown: fires", 90, 479, true, true, false },
        { "above again: idle", 10, 501, false, false, false },
        { "back below within 600 s: pending", 10, 490, false, true, true },
        { "the cooldown over: fires", 600, 495, true, true, false },
    };
    auto alerts = make();
    ASSERT_TRUE(alerts->replace({ rule() }));
    for (const auto& step : steps) {
        advance(step.after);
        take();
        alerts->evaluate("regular", { quote(step.price) }, now);
        auto effects = take();
        bool fired = std::find(effects.begin(), effects.end(), R"(alarms-changed {"kind":"price"})")
            != effects.end();
        EXPECT_EQ(fired, step.fires) << step.why;
        auto entry = alerts->saved().at(0);
        EXPECT_EQ(entry.matched, step.matched) << step.why;
        EXPECT_EQ(entry.pending, step.pending) << step.why;
        if (step.fires) {
            EXPECT_EQ(entry.notified_at, now) << step.why;
            EXPECT_EQ(entry.last_notified_price, step.price) << step.why;
        }
    }
}

TEST_F(PriceAlertsTest, AnOlderTableEvaluatedLateChangesNothing)
{
    auto alerts = make();
    ASSERT_TRUE(alerts->replace({ rule() }));
    auto fires = [&] {
        auto effects = take();
        return std::find(effects.begin(), effects.end(), R"(alarms-changed {"kind":"price"})")
            != effects.end();
    };
    auto stored_at = now - 60; // the table the checker still reads
    alerts->evaluate("regular", { quote(520) }, stored_at);
    EXPECT_FALSE(fires());
    // A fetch evaluates its new table before storing it; the checker meanwhile reads the old one.
    advance(10);
    alerts->evaluate("regular", { quote(480) }, now);
    EXPECT_TRUE(fires());
    alerts->evaluate("regular", { quote(520) }, stored_at);
    EXPECT_FALSE(fires());
    EXPECT_TRUE(alerts->saved().at(0).matched) << "the old table must not reset the crossing";
    // Past the cooldown the same price in the stored new table is still the same crossing.
    advance(700);
    alerts->evaluate("regular", { quote(480) }, now - 700);
    EXPECT_FALSE(fires());
    alerts->evaluate("regular", { quote(480) }, now - 10);
    EXPECT_FALSE(fires());
    // Another mode keeps its own newest time.
    ASSERT_TRUE(
        alerts->replace({ rule(), rule("1b3e6f59-1c44-4a1e-9b7a-6cde0a7d3f11", 500, "below", "pve") }));
    alerts->evaluate("pve", { quote(480) }, now - 600);
    EXPECT_TRUE(fires());
}

// Times ahead of the clock are taken as now, so that neither a stored notice nor a table stamped
// ahead mutes the rule for longer than one cooldown or one table.
TEST_F(PriceAlertsTest, ATimeAheadOfTheClockCountsAsNow)
{
    auto fires = [&] {
        auto effects = take();
        return std::find(effects.begin(), effects.end(), R"(alarms-changed {"kind":"price"})")
            != effects.end();
    };
    {
        SCOPED_TRACE("a stored notice far ahead");
        Saved saved;
        saved.rule = rule();
        saved.notified_at = UINT64_MAX;
        auto alerts = make(false, { saved });
        alerts->evaluate("regular", { quote(480) }, now);
        EXPECT_FALSE(fires()) << "the cooldown starts now";
        EXPECT_EQ(alerts->saved().at(0).notified_at, now);
        advance(600);
        alerts->evaluate("regular", { quote(480) }, now);
        EXPECT_TRUE(fires()) << "and ends one cooldown later";
    }
    {
        SCOPED_TRACE("a table stamped five minutes ahead");
        auto alerts = make();
        ASSERT_TRUE(alerts->replace({ rule() }));
        alerts->evaluate("regular", { quote(520) }, now + 300);
        EXPECT_FALSE(fires());
        advance(10);
        alerts->evaluate("regular", { quote(480) }, now);
        EXPECT_TRUE(fires()) << "the correct table after it is evaluated";
    }
}

TEST_F(PriceAlertsTest, WhatFiresAndWhatDoesNot)
{
    struct Case {
        const char* why;
        Rule rule;
        std::vector<market::Quote> quotes;
        std::string mode;
        std::int64_t age; // of the quotes, seconds
        bool fires;
    };
    std::string upper_item = "5C12613B86F7743BBE2C3F76";
    Rule upper = rule();
    upper.item = upper_item;
    Rule disabled = rule();
    disabled.enabled = false;
    const Case cases[] = {
        { "below at exactly the target", rule(), { quote(500) }, "regular", 0, true },
        { "above at exactly the target", rule(kId, 500, "above"), { quote(500) }, "regular", 0, true },
        { "quotes 900 s old are used", rule(), { quote(480) }, "regular", 900, true },
        { "quotes 901 s old are not", rule(), { quote(480) }, "regular", 901, false },
        { "quotes from the future are used", rule(), { quote(480) }, "regular", -60, true },
        { "a banned quote never fires", rule(), { quote(480, kItem, true) }, "regular", 0, false },
        { "the first quote that is not banned counts", rule(), { quote(480, kItem, true), quote(490) },
            "regular", 0, true },
        { "a zero price never fires", rule(), { quote(0) }, "regular", 0, false },
        { "an infinite price never fires", rule(kId, 500, "above"), { quote(INFINITY) }, "regular", 0,
            false },
        { "another mode's rule is left alone", rule(), { quote(480) }, "pve", 0, false },
        { "a disabled rule is left alone", disabled, { quote(480) }, "regular", 0, false },
        { "an item id in capitals still matches", upper, { quote(480) }, "regular", 0, true },
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        auto alerts = make();
        ASSERT_TRUE(alerts->replace({ c.rule }));
        take();
        alerts->evaluate(
            c.mode, c.quotes, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age));
        EXPECT_EQ(!take().empty(), c.fires) << c.why;
    }

    auto alerts = make();
    ASSERT_TRUE(alerts->replace({ rule() }));
    take();
    alerts->evaluate("regular", { quote(480) }, 0);
    EXPECT_TRUE(take().empty()) << "a fetched time of 0 never evaluates";
    alarms.switches["priceAlerts"] = false;
    alerts->evaluate("regular", { quote(480) }, now);
    EXPECT_TRUE(take().empty()) << "the switch off evaluates nothing";
    EXPECT_FALSE(alerts->saved().at(0).matched);
}

TEST_F(PriceAlertsTest, ANotificationFlashesPlaysShowsAndEmitsInThatOrder)
{
    Rule second = rule("1b3e6f59-1c44-4a1e-9b7a-6cde0a7d3f10", 600);
    second.name = "Second";
    second.autoDisable = true;
    auto alerts = make();
    ASSERT_TRUE(alerts->replace({ rule(), second }));
    take();
    alerts->evaluate("regular", { quote(480) }, now);
    const std::vector<std::string> expected = {
        R"(alarms-changed {"kind":"price"})",
        "attention",
        "sound",
        "toast Price target reached | Graphics card · 480 ₽ · ≤ 500 ₽ · PvP",
        R"(market-price-alert {"title":"Price target reached","body":"Graphics card · 480 ₽ · ≤ 500 ₽ · PvP"})",
        "attention",
        "sound",
        "toast Price target reached | Second · 480 ₽ · ≤ 600 ₽ · PvP",
        R"(market-price-alert {"title":"Price target reached","body":"Second · 480 ₽ · ≤ 600 ₽ · PvP"})",
    };
    EXPECT_EQ(take(), expected);
    // The auto-disabled rule is off, in memory and on disk.
    EXPECT_FALSE(alerts->rules().at(1).enabled);
    EXPECT_FALSE(stored()[1]["rule"]["enabled"].get<bool>());

    // Notifications off: only the events. Sound off: a silent toast.
    advance(700);
    alarms.switches["notifications"] = false;
    alerts->evaluate("regular", { quote(470) }, now);
    EXPECT_EQ(take(),
        (std::vector<std::string> { R"(alarms-changed {"kind":"price"})",
            R"(market-price-alert {"title":"Price target reached","body":"Graphics card · 470 ₽ · ≤ 500 ₽ · PvP"})" }));
    advance(700);
    alarms.switches["notifications"] = true;
    alarms.sound = false;
    alarms.language = "tr";
    alerts->evaluate("regular", { quote(460) }, now);
    auto effects = take();
    ASSERT_EQ(effects.size(), 4u);
    EXPECT_EQ(effects[1], "attention");
    EXPECT_EQ(effects[2], "toast Fiyat hedefi yakalandı | Graphics card · 460 ₽ · ≤ 500 ₽ · PvP");
}

TEST_F(PriceAlertsTest, StateChangesWithoutAFiringAreWrittenAtMostEveryThirtySeconds)
{
    auto alerts = make();
    ASSERT_TRUE(alerts->replace({ rule() }));
    auto disk = [&] { return stored()[0]["matched"].get<bool>(); };
    // The save counts as the last attempt: a match 10 s later waits for the 30 s.
    advance(10);
    alerts->evaluate("regular", { quote(480) }, now); // fires: written at once
    EXPECT_TRUE(disk());
    advance(10);
    alerts->evaluate("regular", { quote(520) }, now); // only "matched" changed
    EXPECT_TRUE(disk());
    advance(19);
    alerts->evaluate("regular", { quote(520) }, now); // still dirty, 29 s since the last write
    EXPECT_TRUE(disk());
    advance(1);
    alerts->evaluate("regular", { quote(520) }, now);
    EXPECT_FALSE(disk());

    // A write that fails (a full disk) is reported and tried again by a later evaluation.
    advance(40);
    take();
    std::vector<std::string> effects;
    {
        test_support::FileSizeLimit full(0);
        ASSERT_TRUE(full.set());
        alerts->evaluate("regular", { quote(490) }, now);
        effects = take();
    }
    EXPECT_NE(std::find(effects.begin(), effects.end(), "stderr Price alarm state will be saved again."),
        effects.end());
    advance(40);
    alerts->evaluate("regular", { quote(515) }, now);
    EXPECT_FALSE(disk());
}

TEST(Texts, WholeNumbersRoundHalvesToEven)
{
    const std::pair<double, const char*> cases[] = {
        { 2.5, "2" },
        { 3.5, "4" },
        { 480.49, "480" },
        { 480.5, "480" },
        { 481.5, "482" },
        { 1e12, "1000000000000" },
        { 1234567.0, "1234567" },
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(price_alerts::whole_number(value), text) << value;
}

TEST(Texts, TitlesAndModeLabels)
{
    const std::pair<const char*, const char*> titles[] = {
        { "en", "Price target reached" },
        { "de", "Preisziel erreicht" },
        { "tr", "Fiyat hedefi yakalandı" },
        { "es-MX", "Se alcanzó el precio objetivo" },
        { "ja", "目標価格に達しました" },
        { "xx", "Price target reached" },
    };
    for (const auto& [language, title] : titles)
        EXPECT_EQ(price_alerts::alert_title(language), title) << language;
    EXPECT_EQ(price_alerts::mode_label("pve"), "PvE");
    EXPECT_EQ(price_alerts::mode_label("pvp-season"), "PvP S");
    EXPECT_EQ(price_alerts::mode_label("regular"), "PvP");
    EXPECT_EQ(price_alerts::alert_body(rule(kId, 500, "above", "pve"), 520.5),
        "Graphics card · 520 ₽ · ≥ 500 ₽ · PvE");
}

TEST(AlertSound, IsTheTwoToneWaveOfTheGivenLength)
{
    auto wav = price_alerts::alert_sound();
    ASSERT_EQ(wav->size(), 18'284u);
    EXPECT_EQ(wav, price_alerts::alert_sound()) << "built once";
    auto format = platform::read_wav(*wav);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->channels, 1u);
    EXPECT_EQ(format->sample_rate, 24'000u);
    EXPECT_EQ(format->bits_per_sample, 16u);
    EXPECT_EQ(format->samples.size(), 18'240u);
    EXPECT_EQ(format->duration, std::chrono::milliseconds(380));
    auto sample = [&](std::size_t n) {
        return static_cast<std::int16_t>(static_cast<unsigned char>(format->samples[2 * n])
            | (static_cast<unsigned char>(format->samples[2 * n + 1]) << 8));
    };
    // Worked out with 40-digit arithmetic from the definition of the wave, away from any
    // rounding boundary: the rise, the first tone, the end of its fall, the second tone's rise,
    // its middle and its fall.
    const std::pair<std::size_t, std::int16_t> expected[]
        = { { 0, 0 }, { 1, 5 }, { 100, -1970 }, { 288, -2412 }, { 1000, -5675 }, { 3359, 5 }, { 4801, -2 },
              { 5000, -4474 }, { 5800, -4599 }, { 8000, -2155 }, { 9000, 12 }, { 9119, 6 } };
    for (const auto& [n, value] : expected)
        EXPECT_EQ(sample(n), value) << n;
    for (std::size_t n = 3360; n < 4800; ++n)
        ASSERT_EQ(sample(n), 0) << "the gap between the tones, sample " << n;
    std::int16_t loudest = 0;
    for (std::size_t n = 0; n < 9120; ++n)
        loudest = std::max<std::int16_t>(loudest, sample(n));
    EXPECT_LE(loudest, 6553) << "a fifth of full scale";
    EXPECT_GE(loudest, 6500);
}

TEST(SoundPlayer, APlayWhileASoundIsStillPlayingIsDropped)
{
    auto sink = std::make_shared<platform::RecordingSoundSink>();
    auto now = std::chrono::steady_clock::time_point {};
    platform::SoundPlayer player(
        sink, [&] { return now; }, [](std::function<void()> task) { task(); });
    auto wav = price_alerts::alert_sound();
    EXPECT_TRUE(player.play(wav));
    now += std::chrono::milliseconds(379);
    EXPECT_FALSE(player.play(wav));
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(player.play(wav));
    EXPECT_FALSE(player.play(std::make_shared<const std::string>("not a wave")));
    EXPECT_EQ(sink->played().size(), 2u);
    EXPECT_EQ(sink->played()[0], *wav);
}

}
