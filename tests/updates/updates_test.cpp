#include "fixture.h"

#include "base/clock.h"
#include "base/sha256.h"
#include "engine/resume.h"
#include "support/peak_memory.h"

#include <algorithm>
#include <cstdlib>

#include <chrono>
#include <thread>

namespace updates_test {

namespace {

    using namespace std::chrono_literals;

    const std::string kInstaller = test_support::noise(300'000, 7);

    std::string only_error(const Result<Json>& answer) { return answer ? answer->dump() : answer.error(); }

    template <typename F> bool eventually(F&& condition, std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }

}

TEST(UpdaterCheck, FindsAReleaseOnceAndAnswersFromMemoryWithinTheGate)
{
    Updater updater;
    updater.offer("0.10.130", kInstaller);

    auto first = updater.call("main", "updater_check");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, Json({ { "status", "ready" }, { "version", "0.10.130" } }));
    auto second = updater.call("main", "updater_check");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);

    auto requests = updater.server->requests("/latest.json");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("user-agent"), "Tollenbrook-Updater/3");

    EXPECT_EQ(only_error(updater.call("tactical", "updater_check")), "error.mainWindow");
    EXPECT_EQ(only_error(updater.call("scanner", "updater_install")), "error.mainWindow");
    auto progress = updater.call("tactical", "updater_progress");
    ASSERT_TRUE(progress.has_value()) << progress.error();
    EXPECT_EQ(*progress, updates::progress_document("idle", 0, std::nullopt));
    EXPECT_EQ(updater.call("scanner", "updater_progress").value(), nullptr);
}

TEST(UpdaterCheck, TheCheckPairJoinsTheEndpointsQuery)
{
    Updater updater;
    updater.offer("0.10.130", kInstaller);
    ASSERT_TRUE(updater.call("main", "updater_check").has_value());
    auto requests = updater.server->requests("/latest.json");
    ASSERT_EQ(requests.size(), 1u);
    auto query = requests[0].query;
    ASSERT_TRUE(query.starts_with("channel=stable&check=")) << query;
    auto stamp = std::stoull(query.substr(std::string("channel=stable&check=").size()));
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(base::now_ms()), 60'000.0);
}

TEST(UpdaterCheck, AnOlderOrEqualReleaseIsCurrentAndClearsAStoredOffer)
{
    Updater updater;
    updater.offer("0.10.130", kInstaller);
    ASSERT_EQ(updater.call("main", "updater_check").value()["status"], "ready");
    for (const char* version : { "0.10.128", "0.9.200" }) {
        updater.offer(version, kInstaller);
        auto answer = updater.run(updates::check(updater.running.app(), true));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, Json({ { "status", "current" } })) << version;
        EXPECT_FALSE(**updater.pending->update.lock());
    }
}

TEST(UpdaterCheck, AFailedCheckIsStillAFailureWithinTheGate)
{
    struct Case {
        const char* name;
        std::function<void(Updater&)> break_it;
    };
    const std::vector<Case> cases = {
        { "server error",
            [](Updater& u) {
                u.server->set_file("/latest.json", "{}");
                u.server->queue_fault(
                    "/latest.json", { fake_update_server::Fault::Kind::status, 0, 0ms, 500 });
            } },
        { "not a manifest", [](Updater& u) { u.server->set_file("/latest.json", "{\"version\":\"x\"}"); } },
        { "http endpoint",
            [](Updater&) {
                ::setenv("TOLLENBROOK_TEST_UPDATE_ENDPOINT", "http://127.0.0.1:1/latest.json", 1);
            } },
    };
    for (const auto& test : cases) {
        Updater updater;
        test.break_it(updater);
        EXPECT_EQ(only_error(updater.call("main", "updater_check")), "update.failed") << test.name;
        // Served from the gate: no new request, and the failure is not turned into "current".
        auto before = updater.server->requests("/latest.json").size();
        EXPECT_EQ(only_error(updater.call("main", "updater_check")), "update.failed") << test.name;
        EXPECT_EQ(updater.server->requests("/latest.json").size(), before) << test.name;
    }
}

TEST(UpdaterProgress, PercentAndTheDownloadingThrottle)
{
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        Json percent;
    };
    for (const auto& test : std::vector<Case> { { 50, 200, 25 }, { 199, 200, 99 }, { 300, 200, 100 },
             { 5, 0, nullptr }, { 5, std::nullopt, nullptr } }) {
        auto document = updates::progress_document("downloading", test.received, test.total);
        EXPECT_EQ(document["percent"], test.percent) << test.received;
        EXPECT_EQ(document.size(), 4u);
    }

    Updater updater;
    updates::ProgressThrottle throttle(updater.running.app());
    throttle.report("downloading", 1, 100);
    throttle.report("downloading", 2, 100);
    throttle.report("downloading", 3, 100);
    throttle.report("verifying", 3, 100);
    throttle.report("downloading", 100, 100);
    ASSERT_TRUE(eventually([&] { return updater.stages().size() >= 3; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(updater.stages(), (std::vector<std::string> { "downloading", "verifying", "downloading" }));
    std::lock_guard lock(updater.mutex);
    EXPECT_EQ(updater.progress[0]["received"], 1);
    EXPECT_EQ(updater.progress[2]["received"], 100);
}

TEST(InstallTask, ExpectedSizeAndCheckpointFolder)
{
    struct Case {
        const char* size;
        std::optional<std::uint64_t> expected;
    };
    for (const auto& test : std::vector<Case> { { "1073741824", 1073741824 }, { "1073741825", std::nullopt },
             { "0", std::nullopt }, { "-5", std::nullopt }, { "12.5", std::nullopt },
             { "\"100\"", std::nullopt } }) {
        // Read as the updater reads a manifest.
        auto manifest = base::json::parse(std::string(R"({"integrity":{"size":)") + test.size + "}}");
        ASSERT_TRUE(manifest.has_value()) << test.size;
        EXPECT_EQ(updates::expected_size(*manifest), test.expected) << test.size;
    }
    EXPECT_EQ(updates::expected_size(Json::object()), std::nullopt);

    update_delta::Offer offer;
    offer.version = "0.10.130";
    offer.download_url = "https://example.test/a.msi";
    offer.signature = "sig";
    EXPECT_EQ(updates::checkpoint_name(offer, std::nullopt),
        base::sha256_hex("0.10.130\nhttps://example.test/a.msi\nsig\n0"));
    auto other = offer;
    other.signature = "sig2";
    EXPECT_NE(updates::checkpoint_name(other, 5), updates::checkpoint_name(offer, 5));
}

TEST(InstallTask, ABadSignatureIsRefusedAndNothingIsLeftBehind)
{
    Updater updater;
    // Signed for another release, then signed by no key at all.
    for (std::string signed_for : { "0.10.129", "" }) {
        updater.offer("0.10.130", kInstaller, signed_for);
        if (signed_for.empty()) {
            test_support::UpdateSigner stranger;
            Json offer
                = { { "version", "0.10.130" }, { "url", updater.server->origin() + "/Tollenbrook.msi" },
                      { "signature", stranger.signature(kInstaller, "0.10.130") } };
            updater.server->set_file("/latest.json", offer.dump());
        }
        ASSERT_EQ(updater.run(updates::check(updater.running.app(), true)).value()["status"], "ready");
        EXPECT_EQ(only_error(updater.call("main", "updater_install")), "update.failed");
        auto error
            = Json::parse(test_support::read_file(updater.local() / "diagnostics/update-download-error.json")
                              .value_or("{}"));
        EXPECT_EQ(error["version"], "0.10.130");
        EXPECT_NE(error["error"].get<std::string>().find("ignature"), std::string::npos) << error.dump();
        EXPECT_FALSE(fs::exists(updater.roaming() / "update-resume.bin"));
        EXPECT_FALSE(fs::exists(updater.installer_record()));
        EXPECT_FALSE(fs::exists(updater.local() / "update-downloads/bases/0.10.130.msi"));
        ASSERT_TRUE(
            eventually([&] { return !updater.stages().empty() && updater.stages().back() == "error"; }));
    }
}

TEST(InstallTask, AnHttpInstallerAddressIsRefusedBeforeAnyTransfer)
{
    Updater updater;
    Json manifest = { { "version", "0.10.130" }, { "url", "http://127.0.0.1:1/Tollenbrook.msi" },
        { "signature", sign_release(kInstaller, "0.10.130") } };
    updater.server->set_file("/latest.json", manifest.dump());
    EXPECT_EQ(only_error(updater.call("main", "updater_install")), "update.failed");
    auto error = Json::parse(
        test_support::read_file(updater.local() / "diagnostics/update-download-error.json").value_or("{}"));
    EXPECT_EQ(error["error"], "Update download requires HTTPS");
    EXPECT_EQ(error.size(), 3u);
    // The install ran its own forced check, as no offer was stored.
    EXPECT_EQ(updater.server->requests("/latest.json").size(), 1u);
}

TEST(InstallTask, ACancelledInstallStopsItsDownloadAndLeavesNothingBehind)
{
    Updater updater;
    const std::string big = test_support::noise(6 << 20, 3);
    updater.offer("0.10.130", big);
    updater.server->set_rate_limit(256 * 1024);
    ASSERT_EQ(updater.call("main", "updater_check").value()["status"], "ready");

    std::promise<Result<shell::RawJson>> answered;
    auto install = answered.get_future();
    updater.page("main")->invoke_async("updater_install", Json::object(),
        [&answered](const Result<shell::RawJson>& answer) { answered.set_value(answer); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(updater.mutex);
        return !updater.progress.empty() && updater.progress.back()["stage"] == "downloading"
            && updater.progress.back()["received"].get<std::uint64_t>() > 0;
    })) << testing::PrintToString(updater.stages());

    auto cancelled = updater.call("main", "updater_cancel");
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
    EXPECT_EQ(*cancelled, true);
    ASSERT_EQ(install.wait_for(10s), std::future_status::ready);
    auto result = install.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "update.cancelled");
    // The lock is free and the task is gone: a second cancel finds nothing to stop.
    EXPECT_EQ(updater.call("main", "updater_cancel").value(), false);
    EXPECT_EQ(updater.call("main", "updater_progress").value(),
        updates::progress_document("idle", 0, std::nullopt));

    // No request of the download is served after the cancel has been answered.
    auto served = updater.server->requests("/Tollenbrook.msi").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(updater.server->requests("/Tollenbrook.msi").size(), served);
    EXPECT_FALSE(fs::exists(updater.roaming() / "update-resume.bin"));
    EXPECT_FALSE(fs::exists(updater.roaming() / "settings.json"));
    EXPECT_FALSE(fs::exists(updater.installer_record()));
    EXPECT_FALSE(fs::exists(updater.local() / "update-downloads/bases"));
    EXPECT_FALSE(fs::exists(updater.local() / "diagnostics"));
}

TEST(InstallTask, SecondInstallWhileOneRunsFailsAtOnceAndCancelWithoutInstallIsFalse)
{
    Updater updater;
    EXPECT_EQ(updater.call("main", "updater_cancel").value(), false);
    updater.offer("0.10.130", test_support::noise(4 << 20, 5));
    updater.server->set_rate_limit(128 * 1024);
    std::promise<Result<shell::RawJson>> answered;
    auto install = answered.get_future();
    updater.page("main")->invoke_async("updater_install", Json::object(),
        [&answered](const Result<shell::RawJson>& answer) { answered.set_value(answer); });
    ASSERT_TRUE(eventually([&] { return !updater.stages().empty(); }));
    EXPECT_EQ(only_error(updater.call("main", "updater_install")), "update.failed");
    EXPECT_EQ(updater.call("main", "updater_cancel").value(), true);
    ASSERT_EQ(install.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(install.get().error(), "update.cancelled");
}

TEST(InstallTask, DownloadsVerifiesSavesTheResumeRecordAndStartsTheInstaller)
{
    Updater updater;
    const std::string installer = test_support::read_file(TB_TEST_INSTALLER).value();
    updater.offer("0.10.130", installer);
    updater.change_engine([](engine::Engine& state) {
        state.running = false;
        state.test_mode = true;
        state.test_started_at = 1234;
        state.capture_count = 9;
    });
    ASSERT_EQ(updater.call("main", "updater_check").value()["status"], "ready");
    std::promise<Result<shell::RawJson>> answered;
    auto install = answered.get_future();
    updater.page("main")->invoke_async("updater_install", Json::object(),
        [&answered](const Result<shell::RawJson>& answer) { answered.set_value(answer); });

    // The hand-off ends the loop with status 0.
    updater.running.join();
    EXPECT_EQ(updater.running.exit_code_seen(), 0);
    ASSERT_TRUE(eventually(
        [&] { return test_support::read_file(updater.installer_record()).value_or("").ends_with("\n"); }));
    auto line = Json::parse(test_support::read_file(updater.installer_record()).value());
    EXPECT_EQ(line["arguments"][0], "--install-mode");
    EXPECT_EQ(line["arguments"][1], "quiet");
    EXPECT_EQ(line["arguments"][2], "--relaunch");
    EXPECT_EQ(line["arguments"][3], fs::read_symlink("/proc/self/exe").string());
    auto started = fs::path(line["program"].get<std::string>());
    EXPECT_EQ(test_support::read_file(started), installer);

    auto record
        = platform::read_protected_file(updater.roaming() / "update-resume.bin", engine::kResumeFileName);
    ASSERT_TRUE(record.has_value());
    auto resume = engine::Resume::from_text(*record);
    ASSERT_TRUE(resume.has_value()) << resume.error();
    EXPECT_EQ(resume->version, "0.10.130");
    EXPECT_TRUE(resume->test_mode);
    EXPECT_EQ(resume->test_started_at, 1234u);
    EXPECT_EQ(resume->captures, 9u);
    EXPECT_TRUE(resume->group.is_null());
    EXPECT_TRUE(fs::exists(updater.roaming() / "settings.json"));
    EXPECT_EQ(test_support::read_file(updater.local() / "update-downloads/bases/0.10.130.msi"), installer);

    auto stages = updater.stages();
    ASSERT_GE(stages.size(), 5u);
    EXPECT_EQ(stages.front(), "preparing");
    EXPECT_TRUE(std::ranges::find(stages, "verifying") != stages.end());
    EXPECT_TRUE(std::ranges::find(stages, "installing") != stages.end());
    fs::remove_all(started.parent_path());
}

namespace {

    // The updater facility alone, with this test's key and the temporary folder pointed at a
    // fresh folder.
    struct Facility {
        test_support::TempFolder temp;
        test_support::TempFolder records;
        test_support::ScopedEnvironment tmpdir { "TMPDIR", temp.path().string() };
        test_support::ScopedEnvironment record { "TOLLENBROOK_TEST_INSTALLER_RECORD",
            (records.path() / "installer.jsonl").string() };
        test_support::UpdateSigner signer;
        updates::Updater updater = [this] {
            updates::UpdaterBuilder builder(Json::object(), "0.10.128");
            builder.pubkey(signer.public_key());
            EXPECT_TRUE(builder.endpoints({ "https://127.0.0.1:1/latest.json" }).has_value());
            return builder.build().value();
        }();

        std::vector<std::string> temporary_entries() const
        {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(temp.path()))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        }
    };

    void write_file(const fs::path& path, std::string_view bytes)
    {
        fs::create_directories(path.parent_path());
        test_support::write_file(path, bytes);
    }

}

TEST(UpdaterCheck, AManifestOfManyTinyValuesIsRefusedWithinABoundOfMemory)
{
    test_support::TempFolder temp;
    auto certificates = fake_client_control::make_test_ca((temp.path() / "ca.pem").string()).value();
    auto server = fake_update_server::Server::start(certificates).value();
    test_support::UpdateSigner signer;
    updates::UpdaterBuilder builder(Json::object(), "0.10.128");
    builder.pubkey(signer.public_key());
    ASSERT_TRUE(builder.endpoints({ server->origin() + "/latest.json" }).has_value());
    builder.ca_file((temp.path() / "ca.pem").string());
    auto updater = builder.build().value();

    auto manifest = [](std::string_view element) {
        std::string text
            = R"({"version":"0.10.130","url":"https://127.0.0.1/a.msi","signature":"x","deltas":[)";
        while (text.size() + element.size() + 3 < (std::size_t { 1 } << 20)) {
            if (text.back() != '[')
                text += ',';
            text += element;
        }
        return text + "]}";
    };
    const std::pair<const char*, std::string> cases[] = {
        { "a megabyte of empty objects", manifest("{}") },
        { "a megabyte of empty arrays", manifest("[]") },
    };
    for (const auto& [why, body] : cases) {
        server->set_file("/latest.json", body);
        support::PeakMemory window;
        {
            auto offer = updater.check();
            ASSERT_FALSE(offer.has_value()) << why;
            EXPECT_EQ(offer.error(), "the update manifest is not a JSON object") << why;
        }
        // The manifest text arrives in a growing text of up to twice its limit; the offer it
        // would make keeps some dozens of values.
        EXPECT_LE(window.peak(), 4 * support::MiB) << why;
        EXPECT_LE(window.held(), support::MiB / 4) << why;
        std::printf("%s: peak %zu KiB\n", why, window.peak() / 1024);
    }
}

// The folder this platform's facility leaves behind when it runs an installer is where the base
// search looks for the running version's installer.
TEST(InstallerCopy, TheBaseSearchFindsTheInstallerTheFacilityRan)
{
    Facility facility;
    const std::string installer = test_support::read_file(TB_TEST_INSTALLER).value();
    auto offer = facility.signer.offer(installer, "0.10.128", "0.10.129");
    bool ended = false;
    auto installed = facility.updater.install(offer, installer, { "/bin/true", [&] { ended = true; } });
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_TRUE(ended);
    ASSERT_EQ(facility.temporary_entries().size(), 1u);
    EXPECT_TRUE(facility.temporary_entries()[0].starts_with("tollenbrook-update-"));

    // Once 0.10.129 runs, its delta's base is that installer.
    test_support::TempFolder downloads;
    EXPECT_EQ(update_delta::find_base(downloads.path(), "0.10.129", update_delta::sha256_hex(installer)),
        installer);
    EXPECT_FALSE(update_delta::find_base(downloads.path(), "0.10.128", update_delta::sha256_hex(installer)))
        << "the copy names its version";
}

// The check of the full installer hashes all of it, seconds for a large one: a cancel must reach
// it rather than wait for it.
TEST(InstallerCopy, AStopEndsTheFacilitysSignatureCheck)
{
    Facility facility;
    const std::string installer = test_support::noise(1 << 20, 5);
    auto offer = facility.signer.offer(installer, "0.10.128", "0.10.129");
    std::stop_source running;
    EXPECT_TRUE(facility.updater.verify(offer, installer, running.get_token()).has_value());
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(facility.updater.verify(offer, installer, stopped.get_token()),
        std::unexpected(std::string("Update signature verification failed: cancelled")));
}

TEST(InstallerCopy, AnInstallerThatCannotBeStartedLeavesNothingInTheTemporaryFolder)
{
    Facility facility;
    // Signed, but no program this system can start.
    const std::string installer = test_support::noise(200'000, 11);
    auto offer = facility.signer.offer(installer, "0.10.128", "0.10.129");
    bool ended = false;
    auto installed = facility.updater.install(offer, installer, { "/bin/true", [&] { ended = true; } });
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with("the installer could not be started")) << installed.error();
    EXPECT_FALSE(ended);
    EXPECT_TRUE(facility.temporary_entries().empty()) << testing::PrintToString(facility.temporary_entries());
}

TEST(InstallerCopy, CopiesOfVersionsOlderThanTheRunningOneArePruned)
{
    Facility facility;
    auto tmp = facility.temp.path();
    write_file(tmp / "tollenbrook-update-aaaaaa" / "Tollenbrook-0.10.127-setup", "older");
    write_file(tmp / "tollenbrook-update-bbbbbb" / "Tollenbrook-0.10.128-setup", "running");
    write_file(tmp / "tollenbrook-update-cccccc" / "Tollenbrook-0.10.131-setup", "newer");
    write_file(tmp / "tollenbrook-update-dddddd" / "Tollenbrook-0.9.0-setup", "older, with company");
    write_file(tmp / "tollenbrook-update-dddddd" / "notes.txt", "not ours to judge");
    write_file(tmp / "elsewhere" / "Tollenbrook-0.10.1-setup", "older, somewhere else");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "tollenbrook-update-eeeeee");
    write_file(tmp / "tollenbrook-update-ffffff", "a file");

    updates::prune_installer_copies("0.10.128");
    EXPECT_EQ(facility.temporary_entries(),
        (std::vector<std::string> { "elsewhere", "tollenbrook-update-bbbbbb", "tollenbrook-update-cccccc",
            "tollenbrook-update-dddddd", "tollenbrook-update-eeeeee", "tollenbrook-update-ffffff" }));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "Tollenbrook-0.10.1-setup"));
}

// At start, after an update to 0.10.130 went through: the checkpoints of its offer, the older
// version's installer in the cache, an interrupted write's temporary and both installer copies in
// the temporary folder (the older one's and the second copy of the new one) go; the cached
// installer of the running version, a newer one and what the updater does not own stay.
TEST(InstallerCopy, TheStartRemovesWhatNoLaterStepCanUse)
{
    test_support::TempFolder folder;
    Facility facility;
    auto downloads = folder.path() / "update-downloads";
    auto tmp = facility.temp.path();
    const std::string installer = test_support::noise(100'000, 12);
    auto sha = [](char c) { return std::string(64, c); };
    auto arrange = [&](std::string_view offered) {
        fs::remove_all(downloads);
        fs::remove_all(tmp / "tollenbrook-update-aaaaaa");
        fs::remove_all(tmp / "tollenbrook-update-bbbbbb");
        write_file(downloads / updates::kCheckpointOfferFile, offered);
        write_file(downloads / sha('a') / "0000.part", "checkpoint");
        write_file(downloads / ("delta-" + sha('b')) / "0000.partial", "checkpoint");
        write_file(downloads / "transfer-events.jsonl", "{}\n");
        write_file(downloads / "bases" / "0.10.129.msi", "the installer that ran before");
        write_file(downloads / "bases" / "0.10.130.msi", installer);
        write_file(
            downloads / "bases" / "0.10.131.msi", "a newer installer, stored before a failed hand-off");
        write_file(downloads / "bases" / "3b0f5c1e-6a53-4d6e-9a1c-1f0b2e3d4c5b.next", "interrupted");
        write_file(downloads / "bases" / "abc.next", "not ours");
        write_file(downloads / "bases" / "notes.txt", "not ours");
        write_file(tmp / "tollenbrook-update-aaaaaa" / "Tollenbrook-0.10.130-setup", installer);
        write_file(tmp / "tollenbrook-update-bbbbbb" / "Tollenbrook-0.10.129-setup", "older");
    };
    auto entries = [](const fs::path& at) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(at))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> kept_bases = { "0.10.130.msi", "0.10.131.msi", "abc.next", "notes.txt" };

    arrange("0.10.130");
    updates::tidy_downloads(downloads, "0.10.130");
    EXPECT_EQ(entries(downloads), (std::vector<std::string> { "bases", "transfer-events.jsonl" }))
        << "the installed offer's checkpoints go";
    EXPECT_EQ(entries(downloads / "bases"), kept_bases);
    EXPECT_TRUE(entries(tmp).empty()) << testing::PrintToString(entries(tmp));

    // A newer offer's checkpoints stay for its install to resume from; without the running
    // version's installer in the cache, its copy in the temporary folder is the delta's base.
    arrange("0.10.131");
    fs::remove(downloads / "bases" / "0.10.130.msi");
    updates::tidy_downloads(downloads, "0.10.130");
    EXPECT_EQ(entries(downloads),
        (std::vector<std::string> { sha('a'), "bases", std::string(updates::kCheckpointOfferFile),
            "delta-" + sha('b'), "transfer-events.jsonl" }));
    EXPECT_EQ(entries(tmp), (std::vector<std::string> { "tollenbrook-update-aaaaaa" }));

    // A copy that differs from the cached one is not taken for a second copy of it.
    arrange("0.10.130");
    write_file(tmp / "tollenbrook-update-aaaaaa" / "Tollenbrook-0.10.130-setup", installer + "x");
    updates::tidy_downloads(downloads, "0.10.130");
    EXPECT_EQ(entries(tmp), (std::vector<std::string> { "tollenbrook-update-aaaaaa" }));
}

// The install names its offer beside the checkpoints, so that the next start can tell them apart.
TEST(InstallTask, TheInstallNamesTheOfferItsCheckpointsBelongTo)
{
    Updater updater;
    updater.offer("0.10.130", kInstaller, "0.10.129");
    ASSERT_EQ(updater.call("main", "updater_check").value()["status"], "ready");
    EXPECT_EQ(only_error(updater.call("main", "updater_install")), "update.failed");
    auto downloads = updater.local() / "update-downloads";
    EXPECT_EQ(test_support::read_file(downloads / updates::kCheckpointOfferFile), "0.10.130");
}

// What a cancelled or failed install of an earlier offer left in the download folder goes when an
// install takes a new offer; what the new offer resumes from stays.
TEST(InstallTask, CheckpointsOfOtherOffersAreRemovedWhenAnInstallTakesAnOffer)
{
    Updater updater;
    updater.offer("0.10.130", kInstaller, "0.10.129");
    ASSERT_EQ(updater.call("main", "updater_check").value()["status"], "ready");
    update_delta::Offer offer;
    {
        auto stored = updater.pending->update.lock();
        ASSERT_TRUE(stored && **stored);
        offer = ***stored;
    }
    Json deltas = Json::array({ { { "sha256", std::string(64, 'd') } } });
    offer.raw_json["deltas"] = deltas;
    auto downloads = updater.local() / "update-downloads";
    auto own = downloads / updates::checkpoint_name(offer, updates::expected_size(offer.raw_json));
    const std::vector<fs::path> stale
        = { downloads / std::string(64, 'a'), downloads / ("delta-" + std::string(64, 'b')) };
    const std::vector<fs::path> kept
        = { own, downloads / ("delta-" + std::string(64, 'd')), downloads / "bases", downloads / "notes" };
    for (const auto& folder : stale)
        write_file(folder / "0.part", "left over");
    for (const auto& folder : kept)
        write_file(folder / "0.part", "kept");
    write_file(downloads / std::string(64, 'c'), "a file, not a checkpoint folder");

    updates::prune_other_offers(downloads, offer);
    for (const auto& folder : stale)
        EXPECT_FALSE(fs::exists(folder)) << folder;
    for (const auto& folder : kept)
        EXPECT_TRUE(fs::exists(folder / "0.part")) << folder;
    EXPECT_TRUE(fs::exists(downloads / std::string(64, 'c')));

    // Through an install: its offer (signed for another release, so it fails) keeps only its own.
    for (const auto& folder : stale)
        write_file(folder / "0.part", "left over");
    EXPECT_EQ(only_error(updater.call("main", "updater_install")), "update.failed");
    for (const auto& folder : stale)
        EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_TRUE(fs::exists(downloads / "bases" / "0.part"));
}

// Releases of the tests are signed by Debian's minisign with this build tree's key; the offer
// check takes them when the trusted comment names the offered version, and only then.
TEST(InstallTask, AReleaseSignedByMinisignIsCheckedAndInstalledEndToEnd)
{
    Updater updater;
    const std::string installer = test_support::read_file(TB_TEST_INSTALLER).value();
    auto file = updater.temp.path() / "Tollenbrook.msi";
    test_support::write_file(file, installer);
    auto sign = [&](const std::string& comment) {
        auto signature = updater.temp.path() / "Tollenbrook.msi.minisig";
        fs::remove(signature);
        std::string command = "minisign -S -s '" + std::string(TB_TEST_MINISIGN_SECRET_KEY) + "' -m '"
            + file.string() + "' -x '" + signature.string() + "'"
            + (comment.empty() ? "" : " -t '" + comment + "'") + " </dev/null >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return base::encode_base64(test_support::read_file(signature).value_or(""));
    };
    auto publish = [&](const std::string& signature) {
        Json manifest = { { "version", "0.10.130" }, { "url", updater.server->origin() + "/Tollenbrook.msi" },
            { "signature", signature }, { "integrity", { { "size", installer.size() } } } };
        updater.server->set_file("/latest.json", manifest.dump());
        updater.server->set_file("/Tollenbrook.msi", installer, "\"v130\"");
    };

    // minisign's own trusted comment names the file, not the release: refused at the install.
    publish(sign(""));
    EXPECT_EQ(updater.call("main", "updater_check").value(),
        Json({ { "status", "ready" }, { "version", "0.10.130" } }));
    EXPECT_EQ(only_error(updater.call("main", "updater_install")), "update.failed");
    auto error = Json::parse(
        test_support::read_file(updater.local() / "diagnostics/update-download-error.json").value_or("{}"));
    EXPECT_NE(error.value("error", std::string()).find("Update signature is for another version"),
        std::string::npos)
        << error.dump();
    EXPECT_FALSE(fs::exists(updater.installer_record()));

    publish(sign("version:0.10.130"));
    EXPECT_EQ(updater.run(updates::check(updater.running.app(), true)).value(),
        Json({ { "status", "ready" }, { "version", "0.10.130" } }));
    updater.page("main")->invoke_async("updater_install", Json::object(), [](const auto&) {});
    updater.running.join();
    EXPECT_EQ(updater.running.exit_code_seen(), 0);
    ASSERT_TRUE(eventually(
        [&] { return test_support::read_file(updater.installer_record()).value_or("").ends_with("\n"); }));
    auto line = Json::parse(test_support::read_file(updater.installer_record()).value());
    auto started = fs::path(line["program"].get<std::string>());
    EXPECT_EQ(test_support::read_file(started), installer);
    fs::remove_all(started.parent_path());
}

}
