// Replies are read within a budget of what the program keeps from them: peak bytes held while a
// reply of many tiny elements is read, and what stays once its reports are dropped.

#include "fake_feedback/server.h"
#include "scanner_feedback/fetch.h"
#include "scanner_feedback/service.h"
#include "scanner_review/record.h"
#include "support/peak_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scanner_feedback_test {
namespace {

    using Json = nlohmann::json;
    using support::MiB;
    using support::PeakMemory;

    constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

    // `count` copies of `element` as one JSON array.
    std::string array_of(std::size_t count, std::string_view element)
    {
        std::string text = "[";
        text.reserve(count * (element.size() + 1) + 2);
        for (std::size_t at = 0; at < count; ++at) {
            if (at > 0)
                text.push_back(',');
            text.append(element);
        }
        text.push_back(']');
        return text;
    }

    std::string batch_with_metadata(const std::string& image, const std::string& metadata)
    {
        return R"({"reports":[{"id":")" + std::string(kId) + R"(","image":")" + image + R"(","metadata":)"
            + metadata + R"(,"receivedAt":1}]})";
    }

    TEST(ReadBatch, MetadataOfMillionsOfTinyElementsIsReadWithinWhatARecordHolds)
    {
        std::string image = fake_feedback::Server::report(
            kId, fake_feedback::Server::png_like(64), Json::object(), 1)["image"];
        auto empties = array_of(3'000'000, "[]");
        struct Case {
            const char* name;
            std::string metadata;
            Json config; // what the report keeps of them
            Json result;
        };
        const Case cases[] = {
            { "config and result of 3,000,000 empty arrays each (18 MB)",
                R"({"version":"0.10","config":)" + empties + R"(,"result":)" + empties + "}",
                Json({ { "truncated", true } }), Json({ { "truncated", true } }) },
            { "a result object whose plain members come before 300,000 nested ones",
                R"({"result":{"state":"matched","many":)" + array_of(300'000, R"({"a":0})") + "}}", nullptr,
                Json({ { "state", "matched" }, { "truncated", true } }) },
            { "a member no record takes, of 1,000,000 empty arrays, is passed over",
                R"({"diagnostics":)" + array_of(1'000'000, "[]") + R"(,"config":{"enabled":true}})",
                Json({ { "enabled", true } }), nullptr },
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            auto text = batch_with_metadata(image, row.metadata);
            std::vector<scanner_feedback::Incoming> kept;
            PeakMemory window;
            auto read = scanner_feedback::read_batch(
                text, [&](scanner_feedback::Incoming incoming) -> Result<void> {
                    kept.push_back(std::move(incoming));
                    return {};
                });
            auto peak = window.peak();
            ASSERT_TRUE(read.has_value()) << read.error();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_FALSE(kept[0].invalid.has_value());
            const auto& metadata = kept[0].report.metadata;
            EXPECT_EQ(metadata.value("config", Json()), row.config);
            EXPECT_EQ(metadata.value("result", Json()), row.result);
            // A report keeps at most a record file's worth of metadata and its image.
            auto most_kept = scanner_review::kRecordFileLimit + image.size();
            EXPECT_LE(peak, 16 * most_kept) << "peak " << peak << " bytes";
            EXPECT_LE(peak, 100 * MiB);
            kept.clear();
            EXPECT_LT(window.held(), 64 * 1024u) << "nothing of the reply stays once its reports are dropped";
        }
    }

    TEST(ReadResponse, RepliesOfMillionsOfTinyElementsAreAnsweredWithoutBuildingThem)
    {
        auto empties = array_of(1'000'000, "[]");
        struct Case {
            const char* name;
            long status;
            std::string body;
            std::string error;
        };
        const Case cases[] = {
            { "a 2xx value of more elements than any answer holds", 200, empties,
                "Feedback response is too large." },
            { "an error reply whose text follows them", 400, R"({"junk":)" + empties + R"(,"error":"Nope."})",
                "Nope." },
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            PeakMemory window;
            auto answer = scanner_feedback::read_response(scanner_feedback::Reply { row.status, row.body });
            auto peak = window.peak();
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), row.error);
            // At most kMaxReplyNodes values are ever built, each a few dozen bytes.
            EXPECT_LE(peak, 16 * MiB) << "peak " << peak << " bytes";
            EXPECT_LT(window.held(), 64 * 1024u);
        }
    }

}
}
