#include "raid_reader/reader_status.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using raid_reader::ReaderStatus;

ReaderStatus reading()
{
    ReaderStatus status;
    status.cached = true;
    status.panel = true;
    status.remainingSeconds = 1234;
    status.entries = { { "customs-gate", "listed" } };
    status.observedExits = { { "Gate", true, "closed" } };
    status.lines = { { "Gate 3", 1.5f, 2.0f, 40.0f, 12.25f } };
    status.elapsedMs = 3.25;
    status.analysis = { "DirectML", 2, { 10, 0, 300, 400 } };
    return status;
}

TEST(ReaderStatus, KeysComeOutInAscendingOrderInEveryRecord)
{
    EXPECT_EQ(base::json::to_text(ReaderStatus::serialize(reading())),
        R"({"analysis":{"backend":"DirectML","ocrRows":2,"region":[10,0,300,400]},"cached":true,)"
        R"("elapsedMs":3.25,"entries":[{"id":"customs-gate","status":"listed"}],)"
        R"("lines":[{"height":12.25,"text":"Gate 3","width":40.0,"x":1.5,"y":2.0}],)"
        R"("observedExits":[{"name":"Gate","status":"closed","transit":true}],"panel":true,"remainingSeconds":1234})");
}

TEST(ReaderStatus, NumbersThatAreNotFiniteAndAnAbsentTimerAreNull)
{
    auto status = reading();
    status.elapsedMs = std::numeric_limits<double>::infinity();
    status.lines[0].x = std::numeric_limits<float>::quiet_NaN();
    status.remainingSeconds.reset();
    auto value = ReaderStatus::serialize(status);
    EXPECT_TRUE(value["elapsedMs"].is_null());
    EXPECT_TRUE(value["lines"][0]["x"].is_null());
    EXPECT_EQ(value["lines"][0]["y"], 2.0);
    EXPECT_TRUE(value.contains("remainingSeconds"));
    EXPECT_TRUE(value["remainingSeconds"].is_null());
}

TEST(ReaderStatus, TheAnalysisAloneIsItsOwnValue)
{
    EXPECT_EQ(base::json::to_text(raid_reader::OcrDiagnostics::serialize({})),
        R"({"backend":"idle","ocrRows":0,"region":[0,0,0,0]})");
}

}
