#include "fixture.h"

#include "delta_patch/writer.h"

#include <set>
#include <thread>

namespace update_download_test {

namespace {

    constexpr std::uint64_t kPart = update_download::CHUNK_SIZE;
    // Bytes per second per connection at which a whole chunk takes about 20 s and 100,000 bytes half
    // a second: wide enough apart that a loaded machine cannot blur them.
    constexpr std::uint64_t kCrawl = 200'000;

    Fault drop_after(std::uint64_t bytes)
    {
        Fault fault;
        fault.kind = Fault::Kind::drop;
        fault.bytes = bytes;
        return fault;
    }

    TEST_F(UpdateServerTest, EightWorkersThroughDropsAndStallsAssembleTheExactFile)
    {
        // Nine chunks: the first round runs eight workers at once and the ninth chunk waits for one of
        // them to end.
        std::string file = test_support::noise(8 * kPart + 12'345, 11);
        std::uint64_t const chunks = (file.size() + kPart - 1) / kPart;
        ASSERT_EQ(chunks, 9u);
        server->set_file("/Tollenbrook.msi", file, "\"build-1\"");
        // No answer goes out before all eight workers have asked, so every one of them takes part
        // in the round that the first fault breaks. The round waits for held answers, and for
        // progress, longer than the server holds them.
        server->hold_until_concurrent("/Tollenbrook.msi", 8);
        timeouts.response = 8s;
        timeouts.progress_window = 8s;
        Fault stall;
        stall.kind = Fault::Kind::stall;
        stall.bytes = 100'000;
        stall.pause = 4s;
        // One fault per round, each queued once the round before has ended with the last one, so no
        // request of an ended round can take the next round's fault.
        std::vector<Fault> script { drop_after(1'500'000), stall, drop_after(10) };
        std::size_t next_fault = 0;
        server->queue_fault("/Tollenbrook.msi", script[next_fault++]);
        auto fetch = job("/Tollenbrook.msi", file);
        auto sink = progress.sink();
        fetch.progress = [&](std::string_view stage, std::uint64_t received, std::uint64_t total) {
            if (stage == "retrying" && next_fault < script.size()
                && server->queued_faults("/Tollenbrook.msi") == 0)
                server->queue_fault("/Tollenbrook.msi", script[next_fault++]);
            sink(stage, received, total);
        };

        auto result = update_download::fetch_file(fetch);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->size(), file.size());
        EXPECT_TRUE(*result == file) << "byte-exact";
        EXPECT_FALSE(fs::exists(downloads / "file")) << "a verified fetch removes its checkpoints";
        EXPECT_EQ(server->most_concurrent("/Tollenbrook.msi"), 8u) << "eight workers at once, never more";
        EXPECT_EQ(next_fault, script.size());
        EXPECT_EQ(server->queued_faults("/Tollenbrook.msi"), 0u) << "every fault struck";

        auto phases = log_phases();
        EXPECT_EQ(phases.front(), "connecting");
        EXPECT_EQ(phases.back(), "verified");
        auto errors = log_errors();
        for (std::string_view expected : { "Update download stalled" })
            EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << expected;
        EXPECT_GE(std::count(phases.begin(), phases.end(), "retrying"), 3) << "each fault cost a round";
        // Every round probes again, and every chunk was asked for.
        auto requests = server->requests("/Tollenbrook.msi");
        auto probes = std::count_if(
            requests.begin(), requests.end(), [](const auto& request) { return request.is_probe(); });
        EXPECT_EQ(static_cast<std::size_t>(probes),
            static_cast<std::size_t>(std::count(phases.begin(), phases.end(), "connecting")));
        std::set<std::uint64_t> asked;
        for (const auto& request : server->range_requests("/Tollenbrook.msi"))
            asked.insert(std::stoull(request.header("range").substr(6)) / kPart);
        EXPECT_EQ(asked.size(), chunks);
        EXPECT_TRUE(progress.saw("retrying"));
        EXPECT_TRUE(progress.saw("verifying"));
    }

    TEST_F(UpdateServerTest, ACancelledDownloadResumesFromItsCheckpointsWithoutRefetching)
    {
        // Every connection crawls: the short last chunk is whole within half a second, the others
        // would take twenty, so the download is abandoned with that chunk on disk and no other.
        std::string file = test_support::noise(5 * kPart + 100'000, 12);
        server->set_file("/Tollenbrook.msi", file, "\"build-1\"");
        server->set_rate_limit(kCrawl);
        auto checkpoint = downloads / "file";
        std::stop_source cancel;
        auto fetch = job("/Tollenbrook.msi", file);
        auto sink = progress.sink();
        auto started = std::chrono::steady_clock::now();
        fetch.progress = [&](std::string_view stage, std::uint64_t received, std::uint64_t total) {
            // The round reports on every tick, so the cancel comes within a tick of the chunk's end
            // (or after a bounded wait, which the checks below then report).
            if (fs::exists(checkpoint / "0005.part") || std::chrono::steady_clock::now() - started > 10s)
                cancel.request_stop();
            sink(stage, received, total);
        };
        auto first = update_download::fetch_file(fetch, cancel.get_token());
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "update.cancelled");

        std::vector<std::uint64_t> had;
        for (std::uint64_t index = 0; index < 6; ++index) {
            auto part = checkpoint / (update_download::chunk_name(index) + ".part");
            if (fs::exists(part) && fs::file_size(part) == std::min(kPart, file.size() - index * kPart))
                had.push_back(index);
        }
        ASSERT_FALSE(had.empty()) << "some chunks were complete when the download was abandoned";
        ASSERT_LT(had.size(), 6u);

        server->set_rate_limit(0);
        server->clear_requests();
        auto second = update_download::fetch_file(job("/Tollenbrook.msi", file));
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(*second == file);
        for (const auto& request : server->range_requests("/Tollenbrook.msi")) {
            for (auto index : had)
                EXPECT_NE(request.header("range").find("bytes=" + std::to_string(index * kPart) + "-"), 0u)
                    << "chunk " << index << " was on disk already";
        }
        // A slow machine may cost the resumed download a round; the chunks on disk are never asked for.
        EXPECT_GE(server->range_requests("/Tollenbrook.msi").size(), 6 - had.size());
    }

    TEST_F(UpdateServerTest, AFileChangedBetweenRoundsIsFetchedAfreshAfterItsCheckFails)
    {
        std::string old_file = test_support::noise(3 * kPart, 13);
        std::string new_file = test_support::noise(3 * kPart, 14);
        server->set_file("/Tollenbrook.msi", old_file, "\"old\"");
        // Some bytes of the old file land before a chunk breaks; the file changes before the next round,
        // so the rebuilt mixture fails its check and the round after starts from nothing.
        server->queue_fault("/Tollenbrook.msi", drop_after(1'000'000));
        auto fetch = job("/Tollenbrook.msi", new_file);
        bool swapped = false;
        auto sink = progress.sink();
        fetch.progress = [&](std::string_view stage, std::uint64_t received, std::uint64_t total) {
            if (stage == "retrying" && !swapped) {
                server->set_file("/Tollenbrook.msi", new_file, "\"new\"");
                swapped = true;
            }
            sink(stage, received, total);
        };
        auto result = update_download::fetch_file(fetch);
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(*result == new_file);
    }

    TEST_F(UpdateServerTest, SingleStreamWhenTheServerServesNoRanges)
    {
        std::string file = test_support::noise(300'000, 15);
        server->set_file("/Tollenbrook.msi", file, "", false);
        server->queue_fault("/Tollenbrook.msi", drop_after(100'000));
        auto result = update_download::fetch_file(job("/Tollenbrook.msi", file));
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(*result == file);
        auto plain = server->range_requests("/Tollenbrook.msi");
        ASSERT_EQ(plain.size(), 2u) << "one broken single stream, then a whole one";
        EXPECT_EQ(plain[0].header("range"), "");
    }

    TEST_F(UpdateServerTest, ProbeAndSingleStreamFailures)
    {
        std::string file = test_support::noise(1000, 16);
        server->set_file("/Tollenbrook.msi", file);
        auto client = update_download::client(offer, false).value();
        update_download::Request request { server->origin() + "/Tollenbrook.msi", {} };

        auto got = update_download::fetch_single(request, 1001, *client, timeouts, progress.sink(), {});
        EXPECT_EQ(got.error(), "Update response was incomplete") << "shorter than the expected size";
        got = update_download::fetch_single(request, 999, *client, timeouts, progress.sink(), {});
        EXPECT_EQ(got.error(), "Update response was too large");

        Fault gone;
        gone.kind = Fault::Kind::status;
        gone.status = 404;
        server->queue_fault("/Tollenbrook.msi", gone);
        got = update_download::fetch_single(request, std::nullopt, *client, timeouts, progress.sink(), {});
        EXPECT_EQ(got.error(), "HTTP status 404 Not Found");

        Fault slow_head;
        slow_head.kind = Fault::Kind::stall_head;
        slow_head.pause = 5s;
        server->queue_fault("/Tollenbrook.msi", slow_head);
        got = update_download::fetch_single(request, std::nullopt, *client, timeouts, progress.sink(), {});
        EXPECT_EQ(got.error(), "Update response timed out");

        auto fetch = job("/Tollenbrook.msi", file);
        fetch.expected_size = 1001;
        auto result = update_download::fetch_file(fetch);
        EXPECT_EQ(result.error(), "Update size changed")
            << "the probe's total differs from the expected size";
    }

    TEST_F(UpdateServerTest, AFileThatFailsItsCheckFourRoundsEndsWithTheCheck)
    {
        std::string file = test_support::noise(kPart + 10, 17);
        server->set_file("/Tollenbrook.msi", file);
        auto fetch = job("/Tollenbrook.msi", "something else");
        fetch.expected_size = file.size();
        auto result = update_download::fetch_file(fetch);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "File checksum mismatch");
        EXPECT_EQ(server->range_requests("/Tollenbrook.msi").size(), 8u)
            << "every round fetches both chunks anew";
        EXPECT_TRUE(names(downloads / "file").empty()) << "the checkpoints are emptied, the folder stays";
    }

    TEST_F(UpdateServerTest, ACheckCutShortByACancelKeepsTheCheckpoints)
    {
        // The check sees the cancel come and fails because of it, as the signature check and the
        // patch's hash do: that failure says nothing of the file, so its chunks must stay.
        std::string file = test_support::noise(kPart + 10, 18);
        server->set_file("/Tollenbrook.msi", file);
        std::stop_source cancel;
        auto fetch = job("/Tollenbrook.msi", file);
        fetch.verify = [&](std::string_view) -> Result<void> {
            cancel.request_stop();
            return std::unexpected(std::string("Update check stopped"));
        };
        auto result = update_download::fetch_file(fetch, cancel.get_token());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "update.cancelled");
        EXPECT_EQ(read(downloads / "file" / "0000.part"), file.substr(0, kPart));
        EXPECT_EQ(read(downloads / "file" / "0001.part"), file.substr(kPart));
        EXPECT_EQ(server->range_requests("/Tollenbrook.msi").size(), 2u) << "no round after the cancel";
    }

    // Installer download --------------------------------------------------------------------------

    class InstallerDownloadTest : public UpdateServerTest {
    protected:
        void SetUp() override
        {
            UpdateServerTest::SetUp();
            base = test_support::noise(600'000, 21);
            target = base.substr(0, 250'000) + test_support::noise(30'000, 22) + base.substr(260'000);
            offer.signature = signer.signature(target, offer.version);
            write(downloads / "bases" / "0.10.128.msi", base);
        }

        // Serves `patch` and names it in the manifest.
        void offer_patch(
            const std::string& patch, const std::string& path = "/patches/0.10.128-0.10.129.tbkdp")
        {
            server->set_file(path, patch, "\"p\"");
            base::json::Value entry = {
                { "algorithm", "tbk-cdc-gzip-v1" },
                { "fromVersion", "0.10.128" },
                { "toVersion", "0.10.129" },
                { "baseSha256", update_delta::sha256_hex(base) },
                { "targetSha256", update_delta::sha256_hex(target) },
                { "targetSize", target.size() },
                { "url", server->origin() + path },
                { "sha256", update_delta::sha256_hex(patch) },
                { "size", patch.size() },
            };
            offer.raw_json = { { "version", "0.10.129" }, { "deltas", base::json::Value::array({ entry }) } };
        }

        update_download::DownloadResult run()
        {
            return update_download::download(offer, downloads, progress.sink(), {}, timeouts);
        }

        std::string base;
        std::string target;
    };

    TEST_F(InstallerDownloadTest, APatchRebuildsTheNewInstallerFromTheCachedBase)
    {
        auto patch = delta_patch::make_patch(base, target);
        offer_patch(patch);
        auto result = run();
        ASSERT_TRUE(std::holds_alternative<std::string>(result))
            << (std::holds_alternative<update_download::DeltaFailure>(result)
                       ? std::get<update_download::DeltaFailure>(result).error
                       : "nothing");
        EXPECT_TRUE(std::get<std::string>(result) == target);
        EXPECT_FALSE(fs::exists(downloads / ("delta-" + update_delta::sha256_hex(patch))));
    }

    TEST_F(InstallerDownloadTest, ACachedInstallerOfTheNewVersionNeedsNoRequest)
    {
        write(downloads / "bases" / "0.10.129.msi", target);
        offer_patch(delta_patch::make_patch(base, target));
        auto result = run();
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_TRUE(std::get<std::string>(result) == target);
        EXPECT_TRUE(server->requests("/patches/0.10.128-0.10.129.tbkdp").empty());
    }

    TEST_F(InstallerDownloadTest, HostilePatchesAndBadSignaturesFallBackToTheFullInstallerAndCacheNothing)
    {
        delta_patch::Header header;
        header.base_sha256 = delta_patch::sha256_raw(base);
        header.target_sha256 = delta_patch::sha256_raw(target);
        header.target_size = target.size();
        delta_patch::Op far_copy;
        far_copy.kind = delta_patch::Op::Kind::copy;
        far_copy.offset = base.size();
        far_copy.length = 1;
        delta_patch::Op bad_code;
        bad_code.kind = delta_patch::Op::Kind::code;
        bad_code.code = 0x07;
        auto good = delta_patch::make_patch(base, target);

        struct Case {
            const char* why;
            std::string patch;
            std::string signature;
            std::string expected;
        };
        const std::vector<Case> cases {
            { "copy past the base", delta_patch::gzip(delta_patch::encode(header, { far_copy })), {},
                "Invalid delta copy" },
            { "unknown operation", delta_patch::gzip(delta_patch::encode(header, { bad_code })), {},
                "Unknown delta operation" },
            { "truncated gzip", good.substr(0, good.size() - 20), {},
                "unexpected end of the compressed patch" },
            { "signature of other bytes", good, signer.signature("other bytes", "0.10.129"),
                "Update signature verification failed" },
        };
        for (const auto& row : cases) {
            offer.signature = row.signature.empty() ? signer.signature(target, offer.version) : row.signature;
            offer_patch(row.patch, "/patches/" + update_delta::sha256_hex(row.patch));
            auto result = run();
            ASSERT_TRUE(std::holds_alternative<update_download::DeltaFailure>(result)) << row.why;
            const auto& failure = std::get<update_download::DeltaFailure>(result);
            EXPECT_TRUE(failure.fullFallback) << row.why;
            EXPECT_TRUE(failure.error.starts_with(row.expected)) << row.why << ": " << failure.error;
            EXPECT_EQ(names(downloads / "bases"), (std::vector<std::string> { "0.10.128.msi" })) << row.why;
        }
    }

    TEST_F(InstallerDownloadTest, APatchWhoseDigestIsWrongEndsTheInstallWithoutFullDownload)
    {
        auto patch = delta_patch::make_patch(base, target);
        offer_patch(patch);
        server->set_file("/patches/0.10.128-0.10.129.tbkdp", std::string(patch.size(), 'x'));
        auto result = run();
        ASSERT_TRUE(std::holds_alternative<update_download::DeltaFailure>(result));
        EXPECT_FALSE(std::get<update_download::DeltaFailure>(result).fullFallback);
        EXPECT_EQ(std::get<update_download::DeltaFailure>(result).error, "Patch checksum mismatch");
    }

    TEST_F(InstallerDownloadTest, ACancelDuringThePatchCheckEndsItAndKeepsThePatchCheckpoints)
    {
        // The cancel comes as the whole patch is in and its check is about to start (the second
        // "verifying" report; the first is the assembly's): the check must end at once rather than
        // hash the patch through, and the patch's chunks stay for the next attempt.
        auto patch = delta_patch::make_patch(base, target);
        offer_patch(patch);
        std::stop_source cancel;
        int verifying = 0;
        auto sink = progress.sink();
        auto report = [&](std::string_view stage, std::uint64_t received, std::uint64_t total) {
            if (stage == "verifying" && ++verifying == 2)
                cancel.request_stop();
            sink(stage, received, total);
        };
        auto result = update_download::download(offer, downloads, report, cancel.get_token(), timeouts);
        ASSERT_TRUE(std::holds_alternative<update_download::DeltaFailure>(result));
        EXPECT_EQ(std::get<update_download::DeltaFailure>(result).error, "update.cancelled");
        EXPECT_EQ(verifying, 2) << "nothing was reported after the check";
        EXPECT_EQ(read(downloads / ("delta-" + update_delta::sha256_hex(patch)) / "0000.part"), patch);
    }

    TEST_F(InstallerDownloadTest, UnusableEntriesAndMissingBasesMeanNothing)
    {
        auto patch = delta_patch::make_patch(base, target);
        offer_patch(patch);
        auto valid = offer.raw_json["deltas"][0];

        struct Case {
            const char* why;
            const char* key;
            base::json::Value value;
        };
        const std::vector<Case> cases {
            { "upper-case digest", "sha256",
                [&] {
                    auto text = valid["sha256"].get<std::string>();
                    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
                    return base::json::Value(text);
                }() },
            { "pre-release base version", "fromVersion", "0.10.128-beta" },
            { "other algorithm", "algorithm", "bsdiff" },
            { "patch not below four fifths", "size", target.size() * 4 / 5 },
            { "plain http", "url", "http://127.0.0.1:" + std::to_string(server->port()) + "/p" },
            { "other port", "url", "https://127.0.0.1:1/p" },
            { "user name", "url", "https://user@127.0.0.1:" + std::to_string(server->port()) + "/p" },
            { "wrong type", "targetSize", "600000" },
        };
        for (const auto& row : cases) {
            auto entry = valid;
            entry[row.key] = row.value;
            offer.raw_json["deltas"] = base::json::Value::array({ entry });
            EXPECT_TRUE(std::holds_alternative<std::monostate>(run())) << row.why;
        }
        EXPECT_TRUE(server->requests("/patches/0.10.128-0.10.129.tbkdp").empty());

        // Sixteen unusable entries hide a valid seventeenth.
        auto broken = valid;
        broken["algorithm"] = "other";
        offer.raw_json["deltas"] = base::json::Value::array();
        for (int i = 0; i < 16; ++i)
            offer.raw_json["deltas"].push_back(broken);
        offer.raw_json["deltas"].push_back(valid);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(run()));

        // The array form of an entry reads too, after a skipped one.
        offer.raw_json["deltas"] = base::json::Value::array({ broken,
            { valid["algorithm"], valid["fromVersion"], valid["toVersion"], valid["baseSha256"],
                valid["targetSha256"], valid["targetSize"], valid["url"], valid["sha256"], valid["size"] } });
        EXPECT_TRUE(std::holds_alternative<std::string>(run()));

        for (auto manifest : { base::json::Value::object(), base::json::Value { { "deltas", "none" } },
                 base::json::Value { { "deltas", base::json::Value::array() } } }) {
            offer.raw_json = manifest;
            EXPECT_TRUE(std::holds_alternative<std::monostate>(run())) << manifest.dump();
        }

        offer_patch(patch);
        fs::remove(downloads / "bases" / "0.10.128.msi");
        EXPECT_TRUE(std::holds_alternative<std::monostate>(run())) << "no base installer, no patch";
    }

}

}

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace update_download_test {

namespace {

    TEST_F(UpdateServerTest, AKilledDownloadResumesFromItsCheckpointsWithoutRefetching)
    {
        std::string file = test_support::noise(5 * kPart + 100'000, 31);
        server->set_file("/Tollenbrook.msi", file, "\"build-1\"");
        server->set_rate_limit(kCrawl);
        auto checkpoint = downloads / "file";
        std::string url = server->origin() + "/Tollenbrook.msi";
        std::string ca = offer.ca_file;
        std::string size = std::to_string(file.size());
        std::string folder_text = checkpoint.string();
        std::vector<char*> arguments { const_cast<char*>(UPDATE_FETCH_CHILD), url.data(), folder_text.data(),
            ca.data(), size.data(), nullptr };
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, UPDATE_FETCH_CHILD, nullptr, nullptr, arguments.data(), environ), 0);
        // Every connection crawls: killed as soon as the short last chunk is whole and the others are
        // on their way.
        bool some_complete = false;
        for (int i = 0; i < 1000 && !some_complete; ++i) {
            std::this_thread::sleep_for(10ms);
            for (std::uint64_t index = 0; index < 6; ++index) {
                std::error_code error;
                if (fs::exists(checkpoint / (update_download::chunk_name(index) + ".part"), error))
                    some_complete = true;
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(some_complete);
        ASSERT_TRUE(WIFSIGNALED(status));

        std::vector<std::uint64_t> had;
        for (std::uint64_t index = 0; index < 6; ++index) {
            std::error_code error;
            if (fs::exists(checkpoint / (update_download::chunk_name(index) + ".part"), error))
                had.push_back(index);
        }
        server->set_rate_limit(0);
        server->clear_requests();
        auto result = update_download::fetch_file(job("/Tollenbrook.msi", file));
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(*result == file);
        auto ranges = server->range_requests("/Tollenbrook.msi");
        EXPECT_GE(ranges.size(), 6 - had.size());
        for (const auto& request : ranges) {
            for (auto index : had)
                EXPECT_FALSE(
                    request.header("range").starts_with("bytes=" + std::to_string(index * kPart) + "-"))
                    << "chunk " << index << " was on disk already";
        }
        EXPECT_TRUE(names(downloads).size() == 1)
            << "only the transfer log is left: " << names(downloads).size();
    }

}

}
