#include "fixture.h"

#include "support/stop_on_growth.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace update_download_test {

namespace {

    constexpr std::uint64_t kChunk = update_download::CHUNK_SIZE;

    class ChunkTest : public UpdateServerTest {
    protected:
        void SetUp() override
        {
            UpdateServerTest::SetUp();
            file = test_support::noise(2 * kChunk + 300'000, 3);
            server->set_file("/f", file, "\"v1\"");
            checkpoint = downloads / "file";
            fs::create_directories(checkpoint);
            client = update_download::client(offer, false).value();
        }

        Result<void> fetch(std::uint64_t index, std::stop_token stop = {}, std::string validator = "\"v1\"")
        {
            return update_download::fetch_chunk(*client, { server->origin() + "/f", {} }, checkpoint,
                validator, timeouts, index, file.size(), received, stop, {});
        }

        std::string chunk(std::uint64_t index) const { return file.substr(index * kChunk, kChunk); }

        std::string file;
        fs::path checkpoint;
        std::shared_ptr<const update_download::Client> client;
        std::atomic<std::uint64_t> received { 0 };
    };

    TEST_F(ChunkTest, AWholeChunkComesWithOneRangeRequest)
    {
        ASSERT_TRUE(fetch(1));
        EXPECT_EQ(read(checkpoint / "0001.part"), chunk(1));
        EXPECT_EQ(received, kChunk);
        auto requests = server->requests("/f");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("range"), "bytes=4194304-8388607");
        EXPECT_EQ(requests[0].header("if-range"), "\"v1\"");
        EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
        EXPECT_EQ(names(checkpoint), (std::vector<std::string> { "0001.part" }));

        // A complete ".part" is counted, not fetched again.
        received = 0;
        ASSERT_TRUE(fetch(1));
        EXPECT_EQ(received, kChunk);
        EXPECT_EQ(server->requests("/f").size(), 1u);
    }

    TEST_F(ChunkTest, TheLastChunkOfAFileOneBytePastAChunk)
    {
        file = test_support::noise(kChunk + 1, 4);
        server->set_file("/f", file);
        ASSERT_TRUE(fetch(1, {}, ""));
        EXPECT_EQ(server->requests("/f").at(0).header("range"), "bytes=4194304-4194304");
        EXPECT_EQ(server->requests("/f").at(0).header("if-range"), "") << "no validator, no If-Range";
        EXPECT_EQ(read(checkpoint / "0001.part"), file.substr(kChunk));
    }

    TEST_F(ChunkTest, APartialResumesWhereItEnded)
    {
        write(checkpoint / "0002.partial", file.substr(2 * kChunk, 1000));
        ASSERT_TRUE(fetch(2));
        EXPECT_EQ(server->requests("/f").at(0).header("range"), "bytes=8389608-8688607");
        EXPECT_EQ(read(checkpoint / "0002.part"), file.substr(2 * kChunk));
        EXPECT_EQ(received, file.size() - 2 * kChunk);
        EXPECT_EQ(names(checkpoint), (std::vector<std::string> { "0002.part" })) << "the partial is gone";
    }

    TEST_F(ChunkTest, APartialLongerThanItsChunkIsIgnored)
    {
        write(checkpoint / "0002.partial", std::string(400'000, 'z'));
        ASSERT_TRUE(fetch(2));
        EXPECT_EQ(server->requests("/f").at(0).header("range"), "bytes=8388608-8688607");
        EXPECT_EQ(read(checkpoint / "0002.part"), file.substr(2 * kChunk));
        EXPECT_FALSE(fs::exists(checkpoint / "0002.partial"));
    }

    TEST_F(ChunkTest, AnswersThatAreNotTheAskedBytesFailWithoutTrace)
    {
        struct Case {
            const char* why;
            Fault::Kind kind;
            std::string expected;
        };
        const std::vector<Case> cases {
            { "server sends the whole file", Fault::Kind::ignore_range, "Range unavailable: 200 OK" },
            { "total differs from the probed size", Fault::Kind::wrong_range,
                "Update range did not match the requested bytes" },
        };
        for (const auto& row : cases) {
            Fault fault;
            fault.kind = row.kind;
            server->queue_fault("/f", fault);
            auto result = fetch(0);
            ASSERT_FALSE(result) << row.why;
            EXPECT_EQ(result.error(), row.expected) << row.why;
            EXPECT_TRUE(names(checkpoint).empty()) << row.why << ": the temporary file is deleted";
        }
        Fault busy;
        busy.kind = Fault::Kind::status;
        busy.status = 503;
        server->queue_fault("/f", busy);
        EXPECT_EQ(fetch(0).error(), "Range unavailable: 503 Service Unavailable");
    }

    TEST_F(ChunkTest, ADroppedConnectionKeepsWhatArrivedForTheNextAttempt)
    {
        Fault drop;
        drop.kind = Fault::Kind::drop;
        drop.bytes = 1'000'000;
        server->queue_fault("/f", drop);
        auto result = fetch(0);
        ASSERT_FALSE(result);
        auto kept = fs::file_size(checkpoint / "0000.partial");
        EXPECT_GT(kept, 0u);
        EXPECT_LE(kept, 1'000'000u);
        EXPECT_EQ(read(checkpoint / "0000.partial"), file.substr(0, kept));

        ASSERT_TRUE(fetch(0));
        EXPECT_EQ(server->requests("/f").at(1).header("range"), "bytes=" + std::to_string(kept) + "-4194303");
        EXPECT_EQ(read(checkpoint / "0000.part"), chunk(0));
    }

    // A worker that puts its chunk in the round's buffer writes its file from there in steps; a
    // connection that drops between two steps still leaves every byte that arrived in ".partial",
    // and a whole chunk is saved and marked as held.
    TEST_F(ChunkTest, AMirroringWorkerKeepsEveryByteThatArrived)
    {
        std::string mirror(kChunk, '\0');
        bool held = false;
        auto fetch_mirrored = [&] {
            return update_download::fetch_chunk(*client, { server->origin() + "/f", {} }, checkpoint,
                "\"v1\"", timeouts, 0, file.size(), received, {}, {}, { mirror, &held });
        };
        Fault drop;
        drop.kind = Fault::Kind::drop;
        drop.bytes = 1'500'000;
        server->queue_fault("/f", drop);
        ASSERT_FALSE(fetch_mirrored());
        EXPECT_FALSE(held);
        auto kept = fs::file_size(checkpoint / "0000.partial");
        EXPECT_GT(kept, 1'048'576u) << "the drop came past the first step";
        EXPECT_EQ(kept, received.load()) << "every byte that arrived is kept";
        EXPECT_EQ(read(checkpoint / "0000.partial"), file.substr(0, kept));

        fs::remove(checkpoint / "0000.partial");
        received = 0;
        ASSERT_TRUE(fetch_mirrored());
        EXPECT_TRUE(held);
        EXPECT_EQ(read(checkpoint / "0000.part"), chunk(0));
        EXPECT_EQ(mirror, chunk(0));
    }

    // No rename replaces a folder: one by a chunk file's name would fail that chunk in every round
    // for good, leaving a temporary file behind each time. It is removed, and the chunk saved.
    TEST_F(ChunkTest, AFolderInTheWayOfAChunkFileIsRemoved)
    {
        struct Case {
            const char* why;
            std::function<void()> arrange;
            std::string saved; // the chunk file the fetch must leave
            bool fetched; // whether the fetch succeeds
        };
        const std::vector<Case> cases {
            { "an empty folder named as the finished chunk",
                [&] { fs::create_directories(checkpoint / "0002.part"); }, "0002.part", true },
            { "a folder with something in it, named as the finished chunk",
                [&] { write(checkpoint / "0002.part" / "inside", "x"); }, "0002.part", true },
            { "a folder named as the finished chunk, which a whole partial is moved to",
                [&] {
                    write(checkpoint / "0002.part" / "inside", "x");
                    write(checkpoint / "0002.partial", chunk(2));
                },
                "0002.part", true },
            { "a folder named as the partial that a dropped connection saves",
                [&] {
                    write(checkpoint / "0002.partial" / "inside", "x");
                    Fault drop;
                    drop.kind = Fault::Kind::drop;
                    drop.bytes = 100'000;
                    server->queue_fault("/f", drop);
                },
                "0002.partial", false },
        };
        for (const auto& row : cases) {
            fs::remove_all(checkpoint);
            fs::create_directories(checkpoint);
            row.arrange();
            auto result = fetch(2);
            EXPECT_EQ(result.has_value(), row.fetched) << row.why;
            ASSERT_TRUE(fs::is_regular_file(checkpoint / row.saved)) << row.why;
            auto saved = read(checkpoint / row.saved);
            EXPECT_FALSE(saved.empty()) << row.why;
            EXPECT_TRUE(chunk(2).starts_with(saved)) << row.why;
            EXPECT_EQ(names(checkpoint), (std::vector<std::string> { row.saved }))
                << row.why << ": no temporary file is left";
        }
    }

    TEST_F(ChunkTest, ABodyThatPausesTooLongStalls)
    {
        Fault stall;
        stall.kind = Fault::Kind::stall;
        stall.bytes = 100'000;
        stall.pause = 4s; // well past the read gap, within the whole request's deadline
        server->queue_fault("/f", stall);
        auto result = fetch(0);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Update download stalled");
        EXPECT_EQ(fs::file_size(checkpoint / "0000.partial"), 100'000u);
    }

    TEST_F(ChunkTest, TheStopSignalSavesWhatWasWritten)
    {
        server->set_rate_limit(2'000'000);
        std::stop_source stop;
        std::thread raiser([&] {
            while (received < 500'000)
                std::this_thread::sleep_for(10ms);
            stop.request_stop();
        });
        auto result = fetch(0, stop.get_token());
        raiser.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Update connection reset");
        auto kept = fs::file_size(checkpoint / "0000.partial");
        EXPECT_GE(kept, 500'000u);
        EXPECT_LT(kept, kChunk);
        EXPECT_EQ(read(checkpoint / "0000.partial"), file.substr(0, kept));

        // Raised before the request: nothing is asked and the partial stays as it was.
        auto before = server->requests("/f").size();
        result = fetch(0, stop.get_token());
        EXPECT_EQ(result.error(), "Update connection reset");
        EXPECT_EQ(server->requests("/f").size(), before);
        EXPECT_EQ(fs::file_size(checkpoint / "0000.partial"), kept);
    }

    // One ranged round over the fixture's three chunks.
    class RoundTest : public ChunkTest {
    protected:
        Result<std::string> round(std::uint64_t workers, update_download::Progress report = {})
        {
            if (!report)
                report = progress.sink();
            return update_download::download_round(*client, { server->origin() + "/f", {} }, checkpoint,
                file.size(), "\"v1\"", workers, report, timeouts, {});
        }
    };

    TEST_F(RoundTest, ChunksGoOutOnTheConnectionsEarlierChunksLeftOpen)
    {
        auto result = round(2);
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(*result == file);
        EXPECT_EQ(server->range_requests("/f").size(), 3u);
        EXPECT_EQ(server->connections(), 2u) << "the third chunk reuses a worker's connection";
    }

    TEST_F(RoundTest, AChunkResumedFromItsPartialComesBackWhole)
    {
        write(checkpoint / "0001.partial", chunk(1).substr(0, 1000));
        auto result = round(8);
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(*result == file);
        std::vector<std::string> ranges;
        for (const auto& request : server->range_requests("/f"))
            ranges.push_back(request.header("range"));
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges,
            (std::vector<std::string> {
                "bytes=0-4194303", "bytes=4195304-8388607", "bytes=8388608-8688607" }));
    }

    TEST_F(RoundTest, AssemblyTakesTheChunkFilesAsTheyAreThen)
    {
        // What happens to a chunk file between its worker's end and the assembly decides the
        // outcome, whether the chunk was on disk before the round (and is read back) or fetched in
        // it (and already in memory).
        struct Case {
            const char* name;
            std::function<void(const fs::path&)> change;
            Result<std::string> expected;
        };
        std::vector<Case> cases {
            { "untouched", [](const fs::path&) {}, "" },
            { "shortened", [](const fs::path& part) { fs::resize_file(part, kChunk - 1); },
                std::unexpected(std::string("Incomplete update checkpoint")) },
            { "grown", [](const fs::path& part) { fs::resize_file(part, kChunk + 1); },
                std::unexpected(std::string("Incomplete update checkpoint")) },
            { "gone", [](const fs::path& part) { fs::remove(part); },
                std::unexpected(std::string("No such file or directory")) },
        };
        for (bool on_disk : { true, false }) {
            for (const auto& test : cases) {
                SCOPED_TRACE(std::string(test.name) + (on_disk ? ", on disk before" : ", fetched"));
                update_download::clear_checkpoints(checkpoint);
                if (on_disk) {
                    for (std::uint64_t index = 0; index < 3; ++index)
                        write(checkpoint / (update_download::chunk_name(index) + ".part"), chunk(index));
                }
                auto asked = server->range_requests("/f").size();
                auto result = round(8, [&](std::string_view stage, std::uint64_t, std::uint64_t) {
                    if (stage == "verifying")
                        test.change(checkpoint / "0001.part");
                });
                if (test.expected) {
                    ASSERT_TRUE(result) << result.error();
                    EXPECT_TRUE(*result == file);
                } else {
                    ASSERT_FALSE(result);
                    EXPECT_EQ(result.error(), test.expected.error());
                }
                EXPECT_EQ(server->range_requests("/f").size(), asked + (on_disk ? 0 : 3));
            }
        }
    }

    TEST_F(RoundTest, ACancelDuringTheAssemblyEndsItWithinAChunkPerReader)
    {
        // 512 MiB of chunk files already on disk (sparse, so cheap to make): the round fetches
        // nothing and spends its time reading them back, which is where the cancel comes.
        constexpr std::uint64_t kMiB = 1u << 20;
        constexpr std::uint64_t kLarge = 512 * kMiB;
        for (std::uint64_t index = 0; index < kLarge / kChunk; ++index) {
            auto part = checkpoint / (update_download::chunk_name(index) + ".part");
            write(part, "");
            fs::resize_file(part, kChunk);
        }
        // Past the sanitizer's marking of the fresh room, an eighth of it.
        support::StopOnGrowth stop(80 * kMiB);
        bool stopped_before_assembly = false;
        auto report = [&](std::string_view stage, std::uint64_t, std::uint64_t) {
            if (stage == "verifying")
                stopped_before_assembly = stop.tripped();
        };
        auto result = update_download::download_round(*client, { server->origin() + "/f", {} }, checkpoint,
            kLarge, "\"v1\"", 8, report, timeouts, stop.token());
        std::size_t touched = stop.touched_after_stop();
        ASSERT_TRUE(stop.tripped()) << "the assembly ended before the cancel came";
        ASSERT_FALSE(stopped_before_assembly) << "the cancel came before the assembly";
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "update.cancelled");
        // Eight readers finish a 4 MiB chunk each; the sanitizer's marking of the freed buffer adds
        // an eighth of it.
        EXPECT_LE(touched, kLarge / 3);
        EXPECT_TRUE(server->range_requests("/f").empty());
    }

}

}
