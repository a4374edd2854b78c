// The reviewers' fetch of waiting reports into the review store, against the stand-in service.

#include "fixture.h"
#include "scanner_feedback/fetch.h"
#include "support/file_size_limit.h"

#include "base/file.h"
#include "scanner_review/record.h"

namespace scanner_feedback_test {
namespace {

    using fake_feedback::Server;

    constexpr const char* kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
    constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

    class Fetch : public testing::Test {
    protected:
        Program program;

        void SetUp() override
        {
            program.unlock();
            program.record("scanner-review-transfer");
            program.record("scanner-review-changed");
        }

        Result<Json> fetch() { return program.call("main", "scanner_feedback_fetch"); }

        std::vector<std::string> acknowledged()
        {
            std::vector<std::string> ids;
            for (const auto& request : program.server->requests(Endpoint::ack))
                ids.push_back(Json::parse(request.body)["ids"][0].get<std::string>());
            return ids;
        }

        std::optional<scanner_review::Record> stored(const std::string& id)
        {
            auto bytes = test_support::read_file(scanner_review::record_path(program.store_root(), id));
            if (!bytes)
                return std::nullopt;
            auto record = scanner_review::read_record(*bytes);
            EXPECT_TRUE(record.has_value()) << "every written record loads again";
            return record ? std::optional(*record) : std::nullopt;
        }

        std::optional<std::string> stored_image(const std::string& id)
        {
            return test_support::read_file(scanner_review::image_path(program.store_root(), id));
        }
    };

    TEST_F(Fetch, StoresEveryReportUnderItsCanonicalIdAndAcknowledgesItAsReceived)
    {
        const std::pair<std::string, std::string> ids[] = {
            { kId1, kId1 },
            { "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}", kId2 },
            { "urn:uuid:a8098c1a-f86e-11da-bd1a-00112444be1e", "a8098c1a-f86e-11da-bd1a-00112444be1e" },
            { "6BA7B8109DAD11D180B400C04FD430C8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8" },
        };
        for (std::size_t at = 0; at < std::size(ids); ++at) {
            program.server->add_report(Server::report(ids[at].first, Server::png_like(16 + at),
                { { "version", "0.10.128" }, { "submittedOutcome", "wrong" } }, 1000 + at));
        }
        auto answer = fetch();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, Json({ { "imported", 4 }, { "existing", 0 }, { "more", false } }));
        EXPECT_EQ(program.server->requests(Endpoint::fetch).size(), 3u)
            << "two batches of two, then an empty one";
        EXPECT_EQ(acknowledged(),
            (std::vector<std::string> { ids[0].first, ids[1].first, ids[2].first, ids[3].first }));
        EXPECT_TRUE(program.server->reports().empty());
        for (std::size_t at = 0; at < std::size(ids); ++at) {
            SCOPED_TRACE(ids[at].first);
            auto record = stored(ids[at].second);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->id, ids[at].second);
            EXPECT_EQ(record->number, at + 1);
            EXPECT_EQ(record->trigger,
                Json({ { "source", "community" }, { "submittedOutcome", "wrong" },
                    { "receivedAt", 1000 + at }, { "imageSize", nullptr } }));
            EXPECT_EQ(stored_image(ids[at].second), Server::png_like(16 + at));
        }
        EXPECT_EQ(program.events("scanner-review-transfer"),
            (std::vector<Json> {
                { { "saved", 1 } }, { { "saved", 2 } }, { { "saved", 3 } }, { { "saved", 4 } } }));
        EXPECT_FALSE(program.events("scanner-review-changed").empty());
    }

    TEST_F(Fetch, EmptyBatchesInBothFormsEndTheRun)
    {
        for (const char* body : { R"({"reports":[]})", "[[]]" }) {
            SCOPED_TRACE(body);
            program.server->queue(Endpoint::fetch, Behaviour { .status = 200, .body = body });
            auto answer = fetch();
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, Json({ { "imported", 0 }, { "existing", 0 }, { "more", false } }));
        }
        EXPECT_EQ(program.events("scanner-review-changed").size(), 2u);
    }

    constexpr const char* kReportsRemain
        = "Reports that cannot be stored remain at the service and hold back the reports behind them.";

    // A report no run could store would come back first in every batch: it is skipped and
    // acknowledged, and the reports around it are stored as if it were not there.
    TEST_F(Fetch, AReportThatCannotBeStoredIsSkippedAndAcknowledgedAndTheOthersGoOn)
    {
        constexpr const char* kBefore = "a8098c1a-f86e-11da-bd1a-00112444be1e";
        constexpr const char* kAfter = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
        struct Case {
            const char* name;
            Json report;
            bool acknowledged; // false: it names no id an acknowledgement could carry
        };
        auto good = Server::report(kId1, Server::png_like(64), Json::object(), 1);
        auto with = [&](const char* key, Json value) {
            auto report = good;
            report[key] = std::move(value);
            return report;
        };
        const Case cases[] = {
            { "image that is no Base64", with("image", "not base64!"), true },
            { "image with missing padding", with("image", "iVBORw0KGgo"), true },
            { "image that is no PNG", Server::report(kId1, std::string(64, 'x'), Json::object(), 1), true },
            { "image shorter than the signature", Server::report(kId1, "\x89PNG", Json::object(), 1), true },
            { "image one byte over the limit",
                Server::report(kId1, Server::png_like(2'097'153), Json::object(), 1), true },
            { "id that is no UUID", with("id", "report-1"), true },
            { "braces around the 32-digit form", with("id", "{0f8fad5bd9cb469fa16570867728950e}"), true },
            { "receivedAt that is negative", with("receivedAt", -1), true },
            { "image that is no text", with("image", 7), true },
            { "report without metadata",
                Json({ { "id", kId1 }, { "image", good["image"] }, { "receivedAt", 1 } }), true },
            { "report that is no object", Json(5), false },
            { "id that is no text", with("id", 12), false },
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            auto acknowledged_before = acknowledged().size();
            program.server->add_report(Server::report(kBefore, Server::png_like(40), Json::object(), 1));
            program.server->add_report(row.report);
            program.server->add_report(Server::report(kAfter, Server::png_like(41), Json::object(), 2));
            auto answer = fetch();
            if (row.acknowledged) {
                ASSERT_TRUE(answer.has_value()) << answer.error();
                EXPECT_EQ((*answer)["imported"].get<int>() + (*answer)["existing"].get<int>(), 2);
            } else {
                // No acknowledgement can name it, so it stays first in line: not a finished run.
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error(), kReportsRemain);
            }
            EXPECT_EQ(stored_image(kBefore), Server::png_like(40));
            EXPECT_EQ(stored_image(kAfter), Server::png_like(41));
            EXPECT_FALSE(stored(kId1).has_value());
            auto ids = acknowledged();
            std::vector<std::string> now(
                ids.begin() + static_cast<std::ptrdiff_t>(acknowledged_before), ids.end());
            if (row.acknowledged) {
                EXPECT_EQ(
                    now, (std::vector<std::string> { kBefore, row.report["id"].get<std::string>(), kAfter }));
                EXPECT_TRUE(program.server->reports().empty());
            } else {
                EXPECT_EQ(now, (std::vector<std::string> { kBefore, kAfter }));
                EXPECT_EQ(program.server->reports(), std::vector<Json> { row.report });
            }
            // A later run is not held up by it either.
            program.server->add_report(Server::report(kId2, Server::png_like(42), Json::object(), 3));
            auto later = fetch();
            EXPECT_EQ(later.has_value(), row.acknowledged);
            EXPECT_EQ(stored_image(kId2), Server::png_like(42));
            program.server->queue(Endpoint::clear, {});
            ASSERT_TRUE(
                program.call("main", "scanner_feedback_clear", { { "confirmed", true } }).has_value());
        }
    }

    // Reports that no acknowledgement can name fill a whole batch: the run ends instead of asking
    // for the same batch again and again, and says that reports remain.
    TEST_F(Fetch, ABatchOfReportsThatNoAcknowledgementCanNameEndsTheRun)
    {
        program.server->add_report(Json(5));
        program.server->add_report(Json::array());
        auto answer = fetch();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), kReportsRemain);
        EXPECT_EQ(program.server->requests(Endpoint::fetch).size(), 1u);
    }

    // A service written in another language passes through texts our reader refuses; each such
    // report costs only itself, skipped by its id where the id can still be read.
    TEST_F(Fetch, AReportWhoseBytesTheReaderRefusesCostsOnlyItself)
    {
        constexpr const char* kBefore = "a8098c1a-f86e-11da-bd1a-00112444be1e";
        constexpr const char* kAfter = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
        std::string image = Server::report(kId1, Server::png_like(64), Json::object(), 1)["image"];
        auto object = [&](const std::string& id, const std::string& metadata) {
            return R"({"id":)" + id + R"(,"image":")" + image + R"(","metadata":)" + metadata
                + R"(,"receivedAt":1})";
        };
        std::string quoted = std::string("\"") + kId1 + "\"";
        struct Case {
            const char* name;
            std::string text;
            bool named; // its id can be read
        };
        const Case cases[] = {
            { "a lone surrogate escape", object(quoted, R"({"version":"\ud800"})"), true },
            { "a raw 0xFF byte", object(quoted, "{\"version\":\"a\xff\"}"), true },
            { "a number out of range", object(quoted, R"({"pipeline":1e400})"), true },
            { "nesting 200 deep",
                object(quoted, R"({"config":)" + std::string(200, '[') + std::string(200, ']') + "}"), true },
            { "the positional form with a lone surrogate",
                "[" + quoted + R"(,")" + image + R"(",{"mode":"\udc00"},1])", true },
            { "a raw 0xFF byte in the id", object("\"0f8fad5b\xff\"", "{}"), false },
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            auto acknowledged_before = acknowledged().size();
            program.server->add_report(Server::report(kBefore, Server::png_like(40), Json::object(), 1));
            program.server->add_raw_report(
                row.named ? std::optional<std::string>(kId1) : std::nullopt, row.text);
            program.server->add_report(Server::report(kAfter, Server::png_like(41), Json::object(), 2));
            auto answer = fetch();
            EXPECT_EQ(stored_image(kBefore), Server::png_like(40));
            EXPECT_EQ(stored_image(kAfter), Server::png_like(41)) << "the report after it is stored";
            EXPECT_FALSE(stored(kId1).has_value());
            auto ids = acknowledged();
            std::vector<std::string> now(
                ids.begin() + static_cast<std::ptrdiff_t>(acknowledged_before), ids.end());
            if (row.named) {
                ASSERT_TRUE(answer.has_value()) << answer.error();
                EXPECT_EQ((*answer)["imported"].get<int>() + (*answer)["existing"].get<int>(), 2);
                EXPECT_EQ(now, (std::vector<std::string> { kBefore, kId1, kAfter }));
                EXPECT_TRUE(program.server->reports().empty());
            } else {
                // Nothing can name it to the service, which hands it out first again.
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error(), kReportsRemain);
                EXPECT_EQ(now, (std::vector<std::string> { kBefore, kAfter }));
                EXPECT_EQ(program.server->reports().size(), 1u);
            }
            // A later run stores what comes behind it.
            program.server->add_report(Server::report(kId2, Server::png_like(42), Json::object(), 3));
            (void)fetch();
            EXPECT_EQ(stored_image(kId2), Server::png_like(42));
            program.server->queue(Endpoint::clear, {});
            ASSERT_TRUE(
                program.call("main", "scanner_feedback_clear", { { "confirmed", true } }).has_value());
        }
    }

    // A service that keeps reports after their acknowledgement: a stored one holds back none of the
    // reports behind it, and a batch of only kept ones ends the run with a failure, never with a
    // success that would hide the reports waiting behind them.
    TEST_F(Fetch, ReportsTheServiceKeepsHoldBackNothingBehindThemAndNeverPassAsDone)
    {
        constexpr const char* kBehind1 = "a8098c1a-f86e-11da-bd1a-00112444be1e";
        constexpr const char* kBehind2 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
        program.server->add_report(Server::report(kId1, Server::png_like(40), Json::object(), 1));
        program.server->add_report(Server::report(kBehind1, Server::png_like(41), Json::object(), 2));
        program.server->add_report(Server::report(kBehind2, Server::png_like(42), Json::object(), 3));
        program.server->keep(kId1);
        for (const char* run : { "first run", "second run" }) {
            SCOPED_TRACE(run);
            auto answer = fetch();
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), "Saved locally. A server copy remains; fetch again to finish cleanup.");
            EXPECT_EQ(stored_image(kId1), Server::png_like(40));
            EXPECT_EQ(stored_image(kBehind1), Server::png_like(41));
            EXPECT_EQ(stored_image(kBehind2), Server::png_like(42));
            EXPECT_EQ(program.server->reports().size(), 1u);
        }

        // A whole batch of reports that cannot be stored, which the service keeps all the same.
        program.server->queue(Endpoint::clear, {});
        ASSERT_TRUE(program.call("main", "scanner_feedback_clear", { { "confirmed", true } }).has_value());
        for (const char* id : { kId2, "7c9e6679-7425-40de-944b-e07fc1f90ae8" }) {
            auto bad = Server::report(id, Server::png_like(64), Json::object(), 1);
            bad["receivedAt"] = -1;
            program.server->add_report(bad);
            program.server->keep(id);
        }
        program.server->add_report(Server::report(kBehind1, Server::png_like(43), Json::object(), 4));
        auto answer = fetch();
        ASSERT_FALSE(answer.has_value()) << "the report behind them was not fetched";
        EXPECT_EQ(answer.error(), kReportsRemain);
    }

    // Nothing of a skipped report was stored: a service that keeps it anyway stops no run.
    TEST_F(Fetch, ASkippedReportTheServiceKeepsDoesNotStopTheRun)
    {
        constexpr const char* kAfter = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
        auto bad = Server::report(kId1, Server::png_like(64), Json::object(), 1);
        bad["receivedAt"] = -1;
        program.server->add_report(bad);
        program.server->add_report(Server::report(kAfter, Server::png_like(41), Json::object(), 2));
        program.server->queue(Endpoint::ack, Behaviour { .status = 200, .body = R"({"deleted":0})" });
        auto answer = fetch();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["imported"], 1);
        EXPECT_EQ(stored_image(kAfter), Server::png_like(41));
        EXPECT_FALSE(stored(kId1).has_value());
    }

    TEST_F(Fetch, ImageAtTheLimitIsStored)
    {
        program.server->add_report(Server::report(kId1, Server::png_like(2'097'152), Json::object(), 1));
        auto answer = fetch();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["imported"], 1);
        EXPECT_EQ(stored_image(kId1)->size(), 2'097'152u);
    }

    // Any installation sends any metadata: a report that no record file could hold must not stay
    // at the head of the service's queue and block every report behind it.
    TEST_F(Fetch, OversizedReportsQueuedBeforeAGoodOneAreStoredShrunkAndAllAreAcknowledged)
    {
        constexpr const char* kGood = "a8098c1a-f86e-11da-bd1a-00112444be1e";
        Json huge_result = { { "state", "matched" }, { "candidates", Json::array() } };
        for (int at = 0; at < 4000; ++at)
            huge_result["candidates"].push_back({ { "id", "item-" + std::to_string(at) }, { "score", 0.5 } });
        const std::string huge_text(scanner_review::kRecordFileLimit, 'k');
        program.server->add_report(Server::report(kId1, Server::png_like(32),
            { { "shortcut", huge_text }, { "mode", huge_text }, { "sourceFingerprint", huge_text },
                { "result", huge_result } },
            1));
        program.server->add_report(Server::report(kId2, Server::png_like(33),
            { { "submittedOutcome", huge_text }, { "imageSize", Json::array({ huge_text, 1 }) },
                { "config", huge_text } },
            2));
        program.server->add_report(
            Server::report(kGood, Server::png_like(34), { { "shortcut", "Mouse 4" }, { "mode", "pve" } }, 3));

        auto answer = fetch();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, Json({ { "imported", 3 }, { "existing", 0 }, { "more", false } }));
        EXPECT_EQ(acknowledged(), (std::vector<std::string> { kId1, kId2, kGood }));
        EXPECT_TRUE(program.server->reports().empty());

        auto first = stored(kId1);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->shortcut, std::string(64, 'k'));
        EXPECT_EQ(first->mode, std::string(64, 'k'));
        EXPECT_EQ(first->source_fingerprint, std::string(64, 'k'));
        EXPECT_EQ(first->result["state"], "matched");
        EXPECT_FALSE(first->result.contains("candidates"));
        auto second = stored(kId2);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->trigger["source"], "community")
            << "a shrunk trigger still marks community feedback";
        EXPECT_FALSE(second->trigger.contains("submittedOutcome"));
        EXPECT_EQ(second->trigger["receivedAt"], 2);
        auto good = stored(kGood);
        ASSERT_TRUE(good.has_value());
        EXPECT_EQ(good->shortcut, "Mouse 4");
        EXPECT_EQ(good->mode, "pve");
        EXPECT_EQ(good->trigger["submittedOutcome"], nullptr);
        EXPECT_EQ(good->number, 3u);
    }

    TEST_F(Fetch, ImageOfARecordThatCannotBeWrittenIsRemoved)
    {
        // A disk full after the image: the record cannot be written.
        auto root = program.store_root();
        program.server->add_report(Server::report(kId1, Server::png_like(32), Json::object(), 1));
        Result<Json> answer;
        {
            test_support::FileSizeLimit full(Server::png_like(32).size());
            ASSERT_TRUE(full.set());
            answer = fetch();
        }
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(acknowledged().empty());
        EXPECT_FALSE(fs::exists(scanner_review::image_path(root, kId1)))
            << "an image no record names would count toward the image total for good";
        EXPECT_EQ(program.server->reports().size(), 1u);
    }

    TEST_F(Fetch, AcknowledgementThatDeletesNothingIsRetriedByTheNextRun)
    {
        program.server->add_report(Server::report(kId1, Server::png_like(32), Json::object(), 1));
        program.server->set(Endpoint::ack, Behaviour { .status = 200, .body = R"({"deleted":0})" });
        for (const char* run : { "first run stores", "second run finds it stored" }) {
            SCOPED_TRACE(run);
            auto answer = fetch();
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), "Saved locally. A server copy remains; fetch again to finish cleanup.");
        }
        auto record = stored(kId1);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->number, 1u);
        EXPECT_EQ(acknowledged().size(), 2u);

        program.server->set(Endpoint::ack, {});
        auto answer = fetch();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, Json({ { "imported", 0 }, { "existing", 1 }, { "more", false } }));
    }

    TEST_F(Fetch, AcknowledgementNotSent)
    {
        program.server->add_report(Server::report(kId1, Server::png_like(32), Json::object(), 1));
        program.server->queue(Endpoint::ack, Behaviour { .drop = true });
        auto answer = fetch();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "Saved locally. Server cleanup interrupted; fetch again to finish safely.");
        EXPECT_TRUE(stored(kId1).has_value());

        program.server->queue(Endpoint::fetch, Behaviour { .drop = true });
        auto unsent = fetch();
        ASSERT_FALSE(unsent.has_value());
        EXPECT_EQ(unsent.error(), "Feedback download interrupted. Retry to continue safely.");
    }

    TEST_F(Fetch, StoredFilesDecideBetweenExistingRewriteAndRefusal)
    {
        program.server->add_report(Server::report(kId1, Server::png_like(32), Json::object(), 1));
        ASSERT_TRUE(fetch().has_value());
        auto root = program.store_root();

        // The image removed by hand: written again, the listed record kept with its number.
        fs::remove(scanner_review::image_path(root, kId1));
        program.server->add_report(Server::report(kId1, Server::png_like(32), Json::object(), 1));
        program.server->add_report(Server::report(kId2, Server::png_like(40), Json::object(), 2));
        auto rewritten = fetch();
        ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
        EXPECT_EQ(*rewritten, Json({ { "imported", 2 }, { "existing", 0 }, { "more", false } }));
        EXPECT_EQ(stored(kId1)->number, 1u);
        EXPECT_EQ(stored(kId2)->number, 2u);

        // The same id with other image bytes: the local files stay, and the service's copy is kept
        // beside them under an id of its own, so that it does not block every later run.
        program.server->add_report(Server::report(kId1, Server::png_like(33), Json::object(), 1));
        program.server->add_report(Server::report(kId2, Server::png_like(40), Json::object(), 2));
        auto differs = fetch();
        ASSERT_TRUE(differs.has_value()) << differs.error();
        EXPECT_EQ(*differs, Json({ { "imported", 1 }, { "existing", 1 }, { "more", false } }));
        EXPECT_EQ(stored_image(kId1), Server::png_like(32));
        EXPECT_TRUE(program.server->reports().empty());
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(root / "images")) {
            auto id = entry.path().stem().string();
            if (id != kId1 && id != kId2)
                beside.push_back(id);
        }
        ASSERT_EQ(beside.size(), 1u);
        EXPECT_EQ(stored_image(beside[0]), Server::png_like(33));
        EXPECT_EQ(stored(beside[0])->trigger["source"], "community");

        // Sent again (its acknowledgement lost), it is found where it was kept.
        program.server->add_report(Server::report(kId1, Server::png_like(33), Json::object(), 1));
        auto again = fetch();
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(*again, Json({ { "imported", 0 }, { "existing", 1 }, { "more", false } }));
    }

    TEST_F(Fetch, TwentyFiveBatchesEndTheRun)
    {
        program.server->set_batch_size(1);
        for (int at = 0; at < 26; ++at) {
            char id[37];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", at);
            program.server->add_report(Server::report(id, Server::png_like(16), Json::object(), 1));
        }
        auto answer = fetch();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, Json({ { "imported", 25 }, { "existing", 0 }, { "more", true } }));
        EXPECT_EQ(program.server->requests(Endpoint::fetch).size(), 25u);
        EXPECT_EQ(program.server->reports().size(), 1u);
    }

    TEST(RemoteRecord, MetadataMembersAreTakenOnlyInTheirForm)
    {
        scanner_review::RemoteReport report { kId1, "", Json::object(), 777 };
        report.metadata = { { "version", std::string(45, 'v') + "\u00e9" }, { "pipeline", (1ull << 32) + 6 },
            { "crop", { 1, 2, 3 } }, { "frame", { 1920.0, 1080 } }, { "cursor", { 5, 6 } },
            { "createdAt", 42 }, { "imageSize", { 10, 20 } }, { "config", { { "enabled", true } } } };
        auto record = scanner_feedback::remote_record(report, kId1, 9);
        EXPECT_EQ(record.version, std::string(40, 'v'));
        EXPECT_EQ(record.pipeline, 6u);
        EXPECT_FALSE(record.crop.has_value());
        EXPECT_FALSE(record.frame.has_value());
        EXPECT_EQ(record.cursor, (std::array<std::uint64_t, 2> { 5, 6 }));
        EXPECT_EQ(record.created_at, 42u);
        EXPECT_EQ(record.number, 9u);
        EXPECT_EQ(record.trigger["imageSize"], Json({ 10, 20 }));
        EXPECT_EQ(record.config, Json({ { "enabled", true } }));

        // Characters, not bytes, are counted.
        report.metadata = { { "version", std::string(39, 'v') + "\u00e9\u00e9" } };
        EXPECT_EQ(scanner_feedback::remote_record(report, kId1, 1).version, std::string(39, 'v') + "\u00e9");

        report.metadata = Json::array({ 1, 2 });
        auto plain = scanner_feedback::remote_record(report, kId1, 1);
        EXPECT_EQ(plain.version, "unknown");
        EXPECT_EQ(plain.pipeline, 6u);
        EXPECT_EQ(plain.shortcut, "Community feedback");
        EXPECT_EQ(plain.mode, "regular");
        EXPECT_EQ(plain.created_at, 777u);
        EXPECT_EQ(plain.source_fingerprint, "");
        EXPECT_EQ(plain.trigger,
            Json({ { "source", "community" }, { "submittedOutcome", nullptr }, { "receivedAt", 777 },
                { "imageSize", nullptr } }));
        EXPECT_TRUE(plain.config.is_null());
        EXPECT_TRUE(plain.result.is_null());
        EXPECT_EQ(plain.image_state, "ready");
        EXPECT_EQ(plain.annotation.outcome, "unreviewed");
        EXPECT_EQ(plain.annotation.updated_at, 0u);
    }

}
}
