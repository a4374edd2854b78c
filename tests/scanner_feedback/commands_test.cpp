// The quota, pending and queue-clearing commands through the program's dispatcher.

#include "fixture.h"

namespace scanner_feedback_test {
namespace {

    const std::string kReviewerKey(64, 'e');

    struct Refusal {
        const char* name;
        std::string window;
        std::string command;
        Json args;
        bool unlocked;
        std::string error;
    };

    TEST(QueueCommands, RefuseTheWrongWindowAndLockedAccessWithoutARequest)
    {
        const Refusal cases[] = {
            { "quota from the main window", "main", "scanner_feedback_quota", Json::object(), true,
                "Scanner access unavailable" },
            { "pending while access is locked", "main", "scanner_feedback_pending", Json::object(), false,
                "Reviewer authorization is required." },
            { "pending from the card", "scanner", "scanner_feedback_pending", Json::object(), true,
                "Reviewer authorization is required." },
            { "clear unconfirmed even when unlocked", "main", "scanner_feedback_clear",
                { { "confirmed", false } }, true, "Confirm server cleanup in Scan Review." },
            { "clear while access is locked", "main", "scanner_feedback_clear", { { "confirmed", true } },
                false, "Confirm server cleanup in Scan Review." },
            { "clear from the card", "scanner", "scanner_feedback_clear", { { "confirmed", true } }, true,
                "Confirm server cleanup in Scan Review." },
            { "fetch while access is locked", "main", "scanner_feedback_fetch", Json::object(), false,
                "Reviewer authorization is required." },
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            Program program;
            if (row.unlocked)
                program.unlock(kReviewerKey);
            auto answer = program.call(row.window, row.command, row.args);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), row.error);
            for (auto endpoint : { Endpoint::quota, Endpoint::clear, Endpoint::fetch })
                EXPECT_TRUE(program.server->requests(endpoint).empty());
            EXPECT_EQ(program.server->requests(Endpoint::pending).size(), row.unlocked ? 1u : 0u)
                << "only the unlocking asked the service";
        }
    }

    TEST(QueueCommands, QuotaIsTheServicesReplyWithTheClientKey)
    {
        Program program;
        auto quota = program.call("scanner", "scanner_feedback_quota");
        ASSERT_TRUE(quota.has_value()) << quota.error();
        EXPECT_EQ(*quota, Json({ { "limit", 5 }, { "remaining", 5 } }));
        auto key = test_support::read_file(program.key_file());
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(program.server->requests(Endpoint::quota).at(0).header("authorization"), "Bearer " + *key);

        program.server->queue(Endpoint::quota, Behaviour { .drop = true });
        auto lost = program.call("scanner", "scanner_feedback_quota");
        ASSERT_FALSE(lost.has_value());
        EXPECT_EQ(lost.error(), "Feedback is temporarily unavailable.");
    }

    TEST(QueueCommands, PendingAndClearUseTheReviewerKey)
    {
        Program program;
        program.unlock(kReviewerKey);
        program.server->add_report(fake_feedback::Server::report(
            "0f8fad5b-d9cb-469f-a165-70867728950e", fake_feedback::Server::png_like(16), Json::object(), 1));

        auto pending = program.call("main", "scanner_feedback_pending");
        ASSERT_TRUE(pending.has_value()) << pending.error();
        EXPECT_EQ(*pending, Json({ { "pending", 1 } }));

        auto cleared = program.call("main", "scanner_feedback_clear", { { "confirmed", true } });
        ASSERT_TRUE(cleared.has_value()) << cleared.error();
        EXPECT_EQ(*cleared, Json({ { "cleared", 1 } })) << "the service accepted the confirmation text";
        auto requests = program.server->requests(Endpoint::clear);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kReviewerKey);
        EXPECT_TRUE(program.server->reports().empty());

        program.server->queue(Endpoint::pending, Behaviour { .drop = true });
        auto lost = program.call("main", "scanner_feedback_pending");
        ASSERT_FALSE(lost.has_value());
        EXPECT_EQ(lost.error(), "Pending feedback count unavailable.");

        program.server->queue(Endpoint::clear, Behaviour { .drop = true });
        auto unsent = program.call("main", "scanner_feedback_clear", { { "confirmed", true } });
        ASSERT_FALSE(unsent.has_value());
        EXPECT_EQ(unsent.error(), "Server cleanup could not be completed. Try again.");
        // The guard was given back: the next clear runs.
        EXPECT_TRUE(program.call("main", "scanner_feedback_clear", { { "confirmed", true } }).has_value());
    }

    TEST(QueueCommands, ClearWaitsForNoOtherReviewOperation)
    {
        Program program;
        program.unlock(kReviewerKey);
        auto held = scanner_review::OperationGuard::take();
        ASSERT_TRUE(held.has_value());
        for (const char* command : { "scanner_feedback_clear", "scanner_feedback_fetch" }) {
            SCOPED_TRACE(command);
            auto answer = program.call("main", command, { { "confirmed", true } });
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), "A review operation is already running. Try again when it finishes.");
        }
        EXPECT_TRUE(program.call("main", "scanner_feedback_pending").has_value()) << "pending takes no guard";
        EXPECT_TRUE(program.server->requests(Endpoint::clear).empty());
        EXPECT_TRUE(program.server->requests(Endpoint::fetch).empty());
    }

}
}
