#include "recording_host.h"

#include "client_control/policy.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace client_control_test {
namespace {

    using client_control::Policy;
    using namespace std::chrono_literals;

    std::string padded_to(std::string document, std::size_t size)
    {
        document.resize(size, ' ');
        return document;
    }

    std::string with_announcement(const std::string& fields)
    {
        return R"({"announcement":{)" + fields + "}}";
    }

    std::string switches(const char* map, int count)
    {
        std::string document = std::string("{\"") + map + "\":{";
        for (int i = 0; i < count; ++i)
            document += (i ? ",\"" : "\"") + std::to_string(i) + "\":false";
        return document + "}}";
    }

    TEST(Parse, AcceptsWhatTheDocumentAllowsAndRefusesTheRest)
    {
        struct Case {
            const char* name;
            std::string text;
            bool accepted;
        };
        const Case cases[] = {
            { "the empty object", "{}", true },
            { "white space around", " \r\n\t{} \n", true },
            { "exactly 65,536 bytes", padded_to(R"({"revision":1})", 65'536), true },
            { "65,537 bytes", padded_to(R"({"revision":1})", 65'537), false },
            { "unknown keys at both levels", R"({"x":[1,{}],"announcement":{"y":null}})", true },
            { "a key given twice", R"({"revision":1,"revision":2})", false },
            { "a negative revision", R"({"revision":-1})", false },
            { "a fractional revision", R"({"revision":1.5})", false },
            { "a revision as text", R"({"revision":"1"})", false },
            { "a page that is not a boolean", R"({"pages":{"maps":0}})", false },
            { "an announcement that is text", R"({"announcement":"hi"})", false },
            { "a null announcement", R"({"announcement":null})", true },
            { "trailing characters", "{} x", false },
            { "malformed", "{", false },
            { "empty text", "", false },
            { "the array form", R"([4,{"maps":false},{},["id",true]])", true },
            { "the array form cut short", "[4]", true },
            { "64 pages", switches("pages", 64), true },
            { "65 pages", switches("pages", 65), false },
            { "64 features", switches("features", 64), true },
            { "65 features", switches("features", 65), false },
            { "id of 80 bytes", with_announcement(R"("id":")" + std::string(80, 'i') + "\""), true },
            { "id of 81 bytes", with_announcement(R"("id":")" + std::string(81, 'i') + "\""), false },
            { "title of 640 bytes", with_announcement(R"("title":")" + std::string(640, 't') + "\""), true },
            // 321 two-byte characters: fewer than 641 characters, but 642 bytes.
            { "title over 640 bytes in fewer characters",
                with_announcement(R"("title":")" +
                    [] {
                        std::string text;
                        for (int i = 0; i < 321; ++i)
                            text += "\xc3\xa9";
                        return text;
                    }()
                    + "\""),
                false },
            { "message of 16,000 bytes",
                with_announcement(R"("message":")" + std::string(16'000, 'm') + "\""), true },
            { "message of 16,001 bytes",
                with_announcement(R"("message":")" + std::string(16'001, 'm') + "\""), false },
            { "linkText of 320 bytes", with_announcement(R"("linkText":")" + std::string(320, 'l') + "\""),
                true },
            { "linkText of 321 bytes", with_announcement(R"("linkText":")" + std::string(321, 'l') + "\""),
                false },
            { "url of 1,000 bytes",
                with_announcement(R"("url":"https://example.com/)" + std::string(1'000 - 20, 'u') + "\""),
                true },
            { "url of 1,001 bytes",
                with_announcement(R"("url":"https://example.com/)" + std::string(1'001 - 20, 'u') + "\""),
                false },
            { "startsAt equal to endsAt", with_announcement(R"("startsAt":5,"endsAt":5)"), false },
            { "endsAt after startsAt", with_announcement(R"("startsAt":5,"endsAt":6)"), true },
            { "startsAt alone", with_announcement(R"("startsAt":5)"), true },
            { "endsAt alone", with_announcement(R"("endsAt":5)"), true },
            { "both times null", with_announcement(R"("startsAt":null,"endsAt":null)"), true },
            { "an empty url", with_announcement(R"("url":"")"), true },
            { "an https url", with_announcement(R"("url":"https://example.com/news")"), true },
            { "a scheme in capitals", with_announcement(R"("url":"HTTPS://example.com/")"), true },
            { "an http url", with_announcement(R"("url":"http://example.com/")"), false },
            { "a url with a user name", with_announcement(R"("url":"https://user@example.com/")"), false },
            { "a url with a password", with_announcement(R"("url":"https://:secret@example.com/")"), false },
            { "a relative reference", with_announcement(R"("url":"/news")"), false },
            { "a url without a host", with_announcement(R"("url":"https://")"), false },
            // Forms the URL Standard accepts, as browsers do.
            { "a leading blank", with_announcement(R"("url":" https://example.com/news")"), true },
            { "no slashes after the scheme", with_announcement(R"("url":"https:example.com")"), true },
            { "a space in the path", with_announcement(R"("url":"https://example.com/patch notes")"), true },
            { "a backslash for a slash", with_announcement(R"("url":"https:\\example.com\\news")"), true },
            { "a forbidden character in the host", with_announcement(R"("url":"https://exa<mple.com/")"),
                false },
            { "any tone", with_announcement(R"("tone":"purple")"), true },
        };
        for (const auto& c : cases)
            EXPECT_EQ(client_control::parse(c.text).has_value(), c.accepted) << c.name;
    }

    TEST(Parse, AbsentKeysTakeTheirDefaultsAndTheArrayFormFollowsFieldOrder)
    {
        auto empty = client_control::parse("{}");
        ASSERT_TRUE(empty);
        EXPECT_EQ(*empty, Policy {});

        auto listed = client_control::parse(
            R"([4,{"maps":false},{"squad":true},["id",true,"Title","Text","warn",true,"https://example.com",)"
            R"("More",1,2]])");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->revision, 4u);
        EXPECT_EQ(listed->pages.at("maps"), false);
        EXPECT_EQ(listed->features.at("squad"), true);
        ASSERT_TRUE(listed->announcement);
        EXPECT_EQ(listed->announcement->link_text, "More");
        EXPECT_EQ(listed->announcement->ends_at, 2u);

        auto partial = client_control::parse(R"({"announcement":{"title":"T"}})");
        ASSERT_TRUE(partial && partial->announcement);
        EXPECT_EQ(partial->announcement->title, "T");
        EXPECT_FALSE(partial->announcement->enabled);
        EXPECT_FALSE(partial->announcement->starts_at);
    }

    TEST(Serialize, CompactWithKeysInDeclaredOrder)
    {
        EXPECT_EQ(client_control::serialize(Policy {}),
            R"({"revision":0,"pages":{},"features":{},"announcement":null})");

        auto policy = client_control::parse(
            R"({"announcement":{"endsAt":9,"linkText":"L","id":"a","tone":"info"},"features":{"squad":false},"revision":3})");
        ASSERT_TRUE(policy);
        EXPECT_EQ(client_control::serialize(*policy),
            R"({"revision":3,"pages":{},"features":{"squad":false},"announcement":{"id":"a","enabled":false,)"
            R"("title":"","message":"","tone":"info","dismissible":false,"url":"","linkText":"L","startsAt":null,)"
            R"("endsAt":9}})");
        EXPECT_EQ(client_control::parse(client_control::serialize(*policy)), policy);
    }

    class PolicyTest : public ::testing::Test {
    protected:
        void SetUp() override { reset_current_policy(); }
        void TearDown() override { reset_current_policy(); }

        void apply(const std::string& text, std::optional<std::filesystem::path> cache = std::nullopt)
        {
            auto policy = client_control::parse(text);
            ASSERT_TRUE(policy) << text;
            client_control::apply(recorder.host(), cache, std::move(*policy));
        }

        RecordingHost recorder;
        test_support::TempFolder folder;
    };

    using Enabled = PolicyTest;

    TEST_F(Enabled, AFeatureWithAPageNeedsBoth)
    {
        struct Case {
            const char* document;
            const char* name;
            bool on;
        };
        const Case cases[] = {
            { "{}", "weather", true },
            { "{}", "nameInNeitherMap", true },
            { R"({"pages":{"dashboard":false}})", "weather", false },
            { R"({"features":{"weather":false},"pages":{"dashboard":true}})", "weather", false },
            { R"({"features":{"weather":true},"pages":{"dashboard":true}})", "weather", true },
            { R"({"pages":{"dashboard":false}})", "dashboard", true },
            { R"({"pages":{"maps":false}})", "maps", true },
            { R"({"features":{"maps":false}})", "maps", false },
            { R"({"pages":{"maps":false}})", "minimap", false },
            { R"({"pages":{"overlay":false}})", "itemScanner", false },
            { R"({"pages":{"market":false}})", "priceAlerts", false },
            { R"({"pages":{"loot":false}})", "raidLoot", false },
            { R"({"pages":{"quests":false}})", "questSync", false },
            { R"({"pages":{"obs":false}})", "obsOverlay", false },
            { R"({"pages":{"squad":false}})", "squad", false },
            { R"({"pages":{"notifications":false}})", "notifications", false },
            { R"({"pages":{"tracking":false}})", "tracking", true },
            { R"({"features":{"tracking":false}})", "tracking", false },
            { R"({"pages":{"mobileSharing":false}})", "mobileSharing", true },
        };
        std::uint64_t revision = 0;
        for (const auto& c : cases) {
            auto policy = client_control::parse(c.document);
            ASSERT_TRUE(policy);
            policy->revision = ++revision;
            client_control::apply(recorder.host(false), std::nullopt, *policy);
            EXPECT_EQ(client_control::enabled(c.name), c.on) << c.document << " asked for " << c.name;
            EXPECT_EQ(client_control::require(c.name).has_value(), c.on);
        }
    }

    TEST_F(Enabled, RequireAnswersTheSentenceAndMapsAsksThePageOnly)
    {
        EXPECT_TRUE(client_control::maps_enabled());
        apply(R"({"revision":1,"features":{"squad":false,"maps":false}})");
        EXPECT_EQ(client_control::require("squad").error(), "This feature is temporarily unavailable.");
        EXPECT_TRUE(client_control::maps_enabled());
        apply(R"({"revision":2,"pages":{"maps":false}})");
        EXPECT_FALSE(client_control::maps_enabled());
    }

    using Apply = PolicyTest;

    TEST_F(Apply, OneEventPerAcceptedDocumentByTheRevisionRule)
    {
        auto revisions_seen = [&] {
            std::vector<std::string> payloads;
            for (auto const& event : recorder.events()) {
                EXPECT_EQ(event.name, "client-control");
                payloads.push_back(event.payload);
            }
            return payloads;
        };

        apply("{}"); // same revision, same content as a fresh program: nothing
        EXPECT_TRUE(recorder.events().empty());

        apply(R"({"revision":5,"features":{"squad":false}})");
        apply(R"({"revision":5,"features":{"squad":false}})"); // equal: ignored
        apply(R"({"revision":4,"features":{"weather":false}})"); // lower, other content: ignored
        EXPECT_TRUE(client_control::enabled("weather"));
        apply(R"({"revision":5,"features":{"squad":true}})"); // same revision, changed content
        apply(R"({"revision":6,"features":{"squad":true}})"); // greater revision, same switches
        apply(R"({"features":{"squad":true},"revision":6})"); // equal again, keys in another order

        EXPECT_EQ(revisions_seen(),
            (std::vector<std::string> {
                R"({"revision":5,"pages":{},"features":{"squad":false},"announcement":null})",
                R"({"revision":5,"pages":{},"features":{"squad":true},"announcement":null})",
                R"({"revision":6,"pages":{},"features":{"squad":true},"announcement":null})",
            }));
        EXPECT_EQ(client_control::current().revision, 6u);
    }

    TEST_F(Apply, AnnouncementsCompareFieldByField)
    {
        apply(with_announcement(R"("id":"a","startsAt":1)"));
        apply(with_announcement(R"("id":"a","startsAt":1)"));
        apply(with_announcement(R"("id":"a")"));
        apply(R"({})");
        EXPECT_EQ(recorder.events().size(), 3u);
    }

    TEST_F(Apply, TheCacheIsRewrittenOnEveryInstallationAndNothingIsLeftBeside)
    {
        auto cache = folder.path() / "app" / "client-control.json";
        apply(R"({"revision":2})", cache); // the folder is made on the way
        EXPECT_EQ(
            test_support::read_file(cache), R"({"revision":2,"pages":{},"features":{},"announcement":null})");
        apply(R"({"revision":3,"pages":{"maps":false}})", cache);
        EXPECT_EQ(test_support::read_file(cache),
            R"({"revision":3,"pages":{"maps":false},"features":{},"announcement":null})");
        apply(R"({"revision":1})", cache); // ignored: the cache stays
        EXPECT_EQ(client_control::parse(*test_support::read_file(cache))->revision, 3u);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "app" / "client-control.next"));
    }

    TEST_F(Apply, AnUnwritableCacheChangesNothingElse)
    {
        test_support::write_file(folder.path() / "file", "x");
        apply(R"({"revision":2})", folder.path() / "file" / "client-control.json");
        EXPECT_EQ(client_control::current().revision, 2u);
        EXPECT_EQ(recorder.events().size(), 1u);
    }

    TEST_F(Apply, MobileSharingOffStopsThePhoneCompanionEveryTime)
    {
        apply(R"({"revision":1})");
        apply(R"({"revision":2,"features":{"mobileSharing":true}})");
        EXPECT_EQ(recorder.spawned(), 0u);

        apply(R"({"revision":3,"features":{"mobileSharing":false}})");
        apply(R"({"revision":4,"features":{"mobileSharing":false},"pages":{"maps":false}})");
        apply(R"({"revision":4,"features":{"mobileSharing":false},"pages":{"maps":false}})"); // not installed
        EXPECT_TRUE(recorder.wait_for_stops(2, 5s));
        EXPECT_EQ(recorder.spawned(), 2u);
        EXPECT_EQ(recorder.events().size(), 4u); // the event still reaches the windows

        // Without a phone companion the task ends quietly.
        client_control::apply(recorder.host(false), std::nullopt,
            *client_control::parse(R"({"revision":5,"features":{"mobileSharing":false}})"));
        EXPECT_EQ(recorder.spawned(), 3u);
    }

    TEST_F(Apply, ConcurrentInstallationsNeverInterleave)
    {
        // Revisions 1 to 200 from four threads in shuffled order: every emitted document is newer
        // than the one before, and the last one in force is the greatest.
        std::vector<std::uint64_t> revisions(200);
        for (std::size_t i = 0; i < revisions.size(); ++i)
            revisions[i] = i + 1;
        std::shuffle(revisions.begin(), revisions.end(), std::mt19937(7));
        auto host = recorder.host(false);
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < revisions.size(); i += 4) {
                    Policy policy;
                    policy.revision = revisions[i];
                    client_control::apply(host, std::nullopt, policy);
                    (void)client_control::enabled("squad");
                }
            });
        }
        threads.clear();
        std::uint64_t previous = 0;
        for (const auto& event : recorder.events()) {
            auto policy = client_control::parse(event.payload);
            ASSERT_TRUE(policy);
            EXPECT_GT(policy->revision, previous);
            previous = policy->revision;
        }
        EXPECT_EQ(previous, 200u);
        EXPECT_EQ(client_control::current().revision, 200u);
    }

    using LoadCache = PolicyTest;

    TEST_F(LoadCache, InstallsAValidCacheSilentlyAndLeavesEverythingOnOtherwise)
    {
        struct Case {
            const char* name;
            std::optional<std::string> content; // nullopt: no file
            bool installed;
        };
        const Case cases[] = {
            { "no file", std::nullopt, false },
            { "invalid JSON", "{revision", false },
            { "65,537 bytes", padded_to(R"({"revision":7,"features":{"squad":false}})", 65'537), false },
            { "65,536 bytes", padded_to(R"({"revision":7,"features":{"squad":false}})", 65'536), true },
        };
        for (const auto& c : cases) {
            reset_current_policy();
            auto cache = folder.path() / "client-control.json";
            std::filesystem::remove(cache);
            if (c.content)
                test_support::write_file(cache, *c.content);
            client_control::load_cache(cache);
            EXPECT_EQ(client_control::current().revision, c.installed ? 7u : 0u) << c.name;
            EXPECT_EQ(client_control::enabled("squad"), !c.installed) << c.name;
            if (c.content) {
                EXPECT_EQ(test_support::read_file(cache), c.content) << c.name; // never rewritten
            }
        }
        client_control::load_cache(std::nullopt);
        EXPECT_TRUE(recorder.events().empty());
    }

    TEST_F(LoadCache, TheCachedRevisionIsTheFloorAfterARestart)
    {
        auto cache = folder.path() / "client-control.json";
        apply(R"({"revision":7,"features":{"squad":false}})", cache);

        reset_current_policy(); // the program ends; a new one starts from the cache
        client_control::load_cache(cache);
        EXPECT_EQ(client_control::current().revision, 7u);
        EXPECT_FALSE(client_control::enabled("squad"));

        apply(R"({"revision":6})", cache);
        EXPECT_FALSE(client_control::enabled("squad"));
        EXPECT_EQ(recorder.events().size(), 1u);
    }

    TEST_F(LoadCache, ReplacesWhateverIsInForceWithoutComparing)
    {
        apply(R"({"revision":9})");
        test_support::write_file(folder.path() / "client-control.json", R"({"revision":2})");
        client_control::load_cache(folder.path() / "client-control.json");
        EXPECT_EQ(client_control::current().revision, 2u);
    }

    using Snapshot = PolicyTest;

    TEST_F(Snapshot, AnswersTheDocumentToItsWindowsOnly)
    {
        apply(R"({"revision":3,"pages":{"maps":false}})");
        for (auto window : { "main", "tactical", "scanner" })
            EXPECT_EQ(client_control::snapshot(window),
                R"({"revision":3,"pages":{"maps":false},"features":{},"announcement":null})")
                << window;
        for (auto window : { "overlay", "scanner-tags", "scanner-pin-1", "" })
            EXPECT_EQ(client_control::snapshot(window).error(), "error.mainWindow") << window;
    }

}
}
