// The feedback service client: how replies turn into values or error texts, what goes over the wire,
// and the installation's client key file.

#include "fixture.h"
#include "scanner_feedback/service.h"

#include "base/file.h"

#include <sys/stat.h>

#include <latch>
#include <set>
#include <thread>

namespace scanner_feedback_test {
namespace {

    using scanner_feedback::Reply;

    constexpr const char* kFallback = "Feedback is temporarily unavailable. Try again.";

    struct ReplyCase {
        const char* name;
        long status;
        std::string body;
        std::optional<Json> value; // the success value, or
        std::string error; // the error text
    };

    TEST(ReadResponse, StatusAndBodyDecideTheAnswer)
    {
        const ReplyCase cases[] = {
            { "not found with an error string gives that string", 404, R"({"error":"No such report."})", {},
                "No such report." },
            { "server error with an HTML page falls back", 500, "<html>down</html>", {}, kFallback },
            { "empty 2xx body is no success", 200, "", {}, kFallback },
            { "2xx text that is not JSON is no success", 204, "ok", {}, kFallback },
            { "2xx number is a success", 200, "5", Json(5), "" },
            { "2xx null is a success", 200, " null \n", Json(), "" },
            { "empty error string is kept", 403, R"({"error":""})", {}, "" },
            { "error that is no string falls back", 400, R"({"error":7})", {}, kFallback },
            { "error reply that is an array falls back", 400, R"(["error"])", {}, kFallback },
            { "redirect with an error string is an error", 302, R"({"error":"Moved."})", {}, "Moved." },
            { "redirect without one falls back", 302, "", {}, kFallback },
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            auto answer = scanner_feedback::read_response(Reply { row.status, row.body });
            if (row.value) {
                ASSERT_TRUE(answer.has_value()) << answer.error();
                EXPECT_EQ(*answer, *row.value);
            } else {
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error(), row.error);
            }
        }
    }

    TEST(ReadResponse, BodySizeLimitIsInclusive)
    {
        // A JSON string of exactly the limit passes; one byte more does not, whatever the status.
        std::string at_limit = "\"" + std::string(scanner_feedback::kMaxReplyBytes - 2, 'a') + "\"";
        EXPECT_TRUE(scanner_feedback::read_response(Reply { 200, at_limit }).has_value());
        auto over = scanner_feedback::read_response(Reply { 200, at_limit + " " });
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error(), "Feedback response is too large.");
    }

    std::string key_of(char digit) { return std::string(64, digit); }

    Result<Json> get_quota(const std::string& key)
    {
        auto client = scanner_feedback::client();
        if (!client)
            return std::unexpected(client.error());
        return scanner_feedback::send(*client,
            { scanner_feedback::Method::get, "/quota", key, std::nullopt,
                "Feedback is temporarily unavailable." });
    }

    TEST(Exchange, SendsTheBearerKeyAndNoUserAgent)
    {
        Service service;
        auto answer = get_quota(key_of('a'));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["remaining"], 5);
        auto requests = service.server->requests(Endpoint::quota);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("authorization"), "Bearer " + key_of('a'));
        EXPECT_FALSE(requests[0].header("user-agent").has_value());
    }

    TEST(Exchange, PostBodyIsCompactJsonWithSortedKeys)
    {
        Service service;
        service.server->add_reviewer_key(key_of('b'));
        auto client = scanner_feedback::client();
        ASSERT_TRUE(client.has_value());
        Json body = { { "zeta", 1 }, { "alpha", { { "b", 2 }, { "a", 1 } } } };
        (void)scanner_feedback::send(
            *client, { scanner_feedback::Method::post, "/clear", key_of('b'), body, "unsent" });
        auto requests = service.server->requests(Endpoint::clear);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, R"({"alpha":{"a":1,"b":2},"zeta":1})");
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
    }

    TEST(Exchange, FailuresOnTheWire)
    {
        struct Case {
            const char* name;
            Behaviour behaviour;
            std::string error;
        };
        const Case cases[] = {
            { "no reply at all is the operation's own text", Behaviour { .drop = true },
                "Feedback is temporarily unavailable." },
            { "a body cut short is an interrupted connection",
                Behaviour { .body = R"({"limit":5})", .cut_short = true },
                "Connection interrupted. Try again." },
            { "a redirect is not followed",
                Behaviour { .status = 302,
                    .body = R"({"error":"Gone elsewhere."})",
                    .headers = { "Location: https://127.0.0.1:1/elsewhere" } },
                "Gone elsewhere." },
            { "an oversized body is refused even with 200",
                Behaviour { .status = 200,
                    .body = "\"" + std::string(scanner_feedback::kMaxReplyBytes - 1, 'a') + "\"" },
                "Feedback response is too large." },
        };
        Service service;
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            service.server->queue(Endpoint::quota, row.behaviour);
            auto answer = get_quota(key_of('c'));
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), row.error);
        }
        EXPECT_EQ(service.server->requests(Endpoint::other).size(), 0u);
    }

    TEST(Exchange, BodyTimeLimitCountsFromTheHead)
    {
        // The exchange gives a reply body 30 s; the limit it relies on, shortened here.
        Service service;
        service.server->queue(
            Endpoint::quota, Behaviour { .body = R"({"limit":5,"remaining":5})", .stall = true });
        http::ClientOptions options;
        options.ca_file = service.certificates.ca_file.string();
        auto client = http::HttpClient::create(options);
        ASSERT_TRUE(client.has_value());
        http::HttpRequest request;
        request.url = service.server->base() + "/quota";
        request.headers = { "Authorization: Bearer " + key_of('f') };
        request.body_timeout = std::chrono::milliseconds(300);
        request.total_timeout = std::chrono::seconds(20); // a backstop should the body limit not hold
        bool head = false;
        std::string body;
        auto result = client->get(
            request, [&](const http::HttpHead&) { return head = true; },
            [&](std::string_view piece) {
                body.append(piece);
                return true;
            });
        EXPECT_TRUE(head);
        EXPECT_EQ(result.end, http::FetchEnd::Failed);
        EXPECT_EQ(result.expired, http::Limit::body);
        EXPECT_EQ(body, R"({"limit":5)") << "the part sent before the stall arrived";
    }

    TEST(Exchange, ServiceThatIsNotThereIsTheOperationsText)
    {
        Service service;
        service.server->stop();
        auto answer = get_quota(key_of('d'));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "Feedback is temporarily unavailable.");
    }

    class ClientKey : public testing::Test {
    protected:
        test_support::TempFolder folder;
        fs::path key_file() const { return folder.path() / "scanner-feedback-client.key"; }
        void write_key(std::string_view text) { test_support::write_file(key_file(), text); }
        Result<std::string> key(scanner_feedback::ClientKeySlot& slot)
        {
            return scanner_feedback::client_key(slot, folder.path());
        }
    };

    TEST_F(ClientKey, FirstCallWritesTwoVersionFourUuidsPrivately)
    {
        scanner_feedback::ClientKeySlot slot;
        auto made = key(slot);
        ASSERT_TRUE(made.has_value()) << made.error();
        ASSERT_EQ(made->size(), 64u);
        EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ((*made)[12], '4');
        EXPECT_EQ((*made)[44], '4');
        EXPECT_NE(std::string("89ab").find((*made)[16]), std::string::npos);
        EXPECT_NE(std::string("89ab").find((*made)[48]), std::string::npos);
        EXPECT_EQ(test_support::read_file(key_file()), *made);
        struct stat attributes { };
        ASSERT_EQ(::stat(key_file().c_str(), &attributes), 0);
        EXPECT_EQ(attributes.st_mode & 0777, 0600u);
        // Nothing but the key is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    }

    TEST_F(ClientKey, KeyIsHeldForTheProcessAndReadBackByTheNext)
    {
        scanner_feedback::ClientKeySlot first_run;
        auto made = key(first_run);
        ASSERT_TRUE(made.has_value());
        fs::remove(key_file());
        EXPECT_EQ(key(first_run), made) << "a running process keeps its key";
        EXPECT_FALSE(fs::exists(key_file()));

        write_key(*made);
        scanner_feedback::ClientKeySlot second_run;
        EXPECT_EQ(key(second_run), made);
    }

    TEST_F(ClientKey, FileContentIsCheckedAndNeverRepaired)
    {
        struct Case {
            const char* name;
            std::string content;
            bool accepted;
        };
        const Case cases[] = {
            { "upper-case digits are used as stored", std::string(32, 'A') + std::string(32, '0'), true },
            { "a line end after the key", std::string(64, 'a') + "\n", false },
            { "63 digits", std::string(63, 'a'), false },
            { "a letter past f", std::string(63, 'a') + "g", false },
            { "empty file", "", false },
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            write_key(row.content);
            scanner_feedback::ClientKeySlot slot;
            auto read = key(slot);
            if (row.accepted) {
                EXPECT_EQ(read, row.content);
            } else {
                ASSERT_FALSE(read.has_value());
                EXPECT_EQ(read.error(), "Feedback identity could not be read.");
                EXPECT_FALSE(*slot.lock().value()) << "nothing is cached";
            }
            EXPECT_EQ(test_support::read_file(key_file()), row.content) << "the file is left as it was";
        }
    }

    TEST_F(ClientKey, OnlyAMissingFileLeadsToANewKey)
    {
        // A folder path that runs through a file: the query fails, but not because the key is missing.
        test_support::write_file(folder.path() / "plain", "x");
        scanner_feedback::ClientKeySlot slot;
        auto read = scanner_feedback::client_key(slot, folder.path() / "plain");
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), base::system_error_text(ENOTDIR));

        auto unknown = scanner_feedback::client_key(slot, std::unexpected(std::string("no roaming folder")));
        ASSERT_FALSE(unknown.has_value());
        EXPECT_EQ(unknown.error(), "no roaming folder");
    }

    TEST_F(ClientKey, RacingFirstCallsAgreeOnOneKey)
    {
        // Each thread stands for a process of its own: its own slot, the same file.
        constexpr int kRacers = 16;
        std::vector<std::string> keys(kRacers);
        std::vector<std::thread> racers;
        std::latch start(kRacers);
        for (int at = 0; at < kRacers; ++at) {
            racers.emplace_back([&, at] {
                scanner_feedback::ClientKeySlot slot;
                start.arrive_and_wait();
                keys[at] = key(slot).value_or("failed");
            });
        }
        for (auto& racer : racers)
            racer.join();
        std::set<std::string> distinct(keys.begin(), keys.end());
        EXPECT_EQ(distinct.size(), 1u);
        EXPECT_EQ(*distinct.begin(), test_support::read_file(key_file()));
    }

}
}
