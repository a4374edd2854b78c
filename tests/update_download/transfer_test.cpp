#include "fixture.h"

#include "base/uuid.h"

namespace update_download_test {

namespace {

    TEST(ContentRange, AcceptsOnlyAWholeRangeInsideItsTotal)
    {
        using update_download::ContentRange;
        struct Case {
            const char* text;
            std::optional<ContentRange> expected;
        };
        std::vector<Case> const cases {
            { "bytes 0-0/1", ContentRange { 0, 0, 1 } },
            { "bytes +0-+0/+1", ContentRange { 0, 0, 1 } },
            { "bytes 4194304-4194304/4194305", ContentRange { 4194304, 4194304, 4194305 } },
            { "bytes 0-1073741823/1073741824", ContentRange { 0, 1073741823, 1073741824 } },
            { "bytes 5-4/10", std::nullopt }, // first after last
            { "bytes 0-10/10", std::nullopt }, // last not below the total
            { "bytes 0-0/1073741825", std::nullopt }, // total above 1 GiB
            { "bytes 0-0/*", std::nullopt },
            { "Bytes 0-0/1", std::nullopt },
            { "bytes  0-0/1", std::nullopt },
            { "bytes 0-0", std::nullopt },
            { "bytes 00/1", std::nullopt },
            { "bytes 0-0/99999999999999999999", std::nullopt }, // overflow
            { "bytes -0-0/1", std::nullopt },
        };
        for (auto const& row : cases)
            EXPECT_EQ(update_download::parse_content_range(row.text), row.expected) << row.text;
    }

    TEST(TransferLog, LinesKeepTheirKeyOrderAndTheFileStaysBounded)
    {
        test_support::TempFolder folder;
        auto checkpoint = folder / "delta-abc";
        update_download::log_transfer(checkpoint, 3, "retrying", "Update download stalled");
        update_download::log_transfer(checkpoint, 4, "connecting", "");
        auto text = read(folder / "transfer-events.jsonl");
        auto first = text.substr(0, text.find('\n'));
        EXPECT_TRUE(first.starts_with("{\"at\":")) << first;
        EXPECT_TRUE(
            first.ends_with(",\"error\":\"Update download stalled\",\"phase\":\"retrying\",\"round\":3}"))
            << first;
        EXPECT_NE(text.find("\"error\":\"\",\"phase\":\"connecting\",\"round\":4}\n"), std::string::npos)
            << "no error is an empty string, never null";

        // At exactly 512 KiB the line is still appended; one byte more and the file starts afresh.
        write(folder / "transfer-events.jsonl", std::string(524'288, 'x'));
        update_download::log_transfer(checkpoint, 0, "connecting", "");
        EXPECT_GT(fs::file_size(folder / "transfer-events.jsonl"), 524'288u);
        write(folder / "transfer-events.jsonl", std::string(524'289, 'x'));
        update_download::log_transfer(checkpoint, 0, "connecting", "");
        text = read(folder / "transfer-events.jsonl");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        EXPECT_TRUE(text.starts_with("{\"at\":"));
    }

    TEST(TransferLog, NoFolderMeansNoLog)
    {
        test_support::TempFolder folder;
        update_download::log_transfer("checkpoint", 0, "connecting", "");
        EXPECT_FALSE(fs::exists("transfer-events.jsonl"));
        update_download::log_transfer(folder / "missing" / "checkpoint", 0, "connecting", "");
        EXPECT_FALSE(fs::exists(folder / "missing")) << "the log never creates the download folder";
    }

    TEST(Checkpoints, BytesCountTheLargerChunkFileAndIgnoreStrangers)
    {
        test_support::TempFolder folder;
        write(folder / "0000.part", std::string(update_download::CHUNK_SIZE, 'a'));
        write(folder / "0000.partial", std::string(1000, 'a')); // stale, smaller
        write(folder / "0001.partial", std::string(500, 'a'));
        write(folder / "0002.partial", std::string(update_download::CHUNK_SIZE + 1, 'a')); // too large
        write(folder / "12.part", "x");
        write(folder / "00012.part", "x");
        write(folder / "0001.tmp", "x");
        fs::create_directory(folder / "0003.part");
        EXPECT_EQ(update_download::checkpoint_bytes(folder.path()), update_download::CHUNK_SIZE + 500);
        EXPECT_EQ(update_download::checkpoint_bytes(folder / "missing"), 0u);
    }

    TEST(Checkpoints, ClearingDeletesOnlyChunkFiles)
    {
        test_support::TempFolder folder;
        for (auto name : { "0003.part", "0003.partial" })
            write(folder / name, "x");
        write(folder / ("0003." + base::random_uuid() + ".next"), "x");
        write(folder / "notes.txt", "x");
        write(folder / "123.part", "x");
        update_download::clear_checkpoints(folder.path());
        EXPECT_EQ(names(folder.path()), (std::vector<std::string> { "123.part", "notes.txt" }));
    }

    TEST(Rounds, WorkersShrinkFromEightToOne)
    {
        EXPECT_EQ(update_download::round_workers(0), 8u);
        EXPECT_EQ(update_download::round_workers(1), 4u);
        EXPECT_EQ(update_download::round_workers(2), 2u);
        EXPECT_EQ(update_download::round_workers(3), 1u);
        EXPECT_EQ(update_download::round_workers(40), 1u);
    }

    TEST(PatchSource, SameHttpsOriginWithoutCredentials)
    {
        std::string download = "https://updates.example/releases/Tollenbrook.msi";
        EXPECT_TRUE(update_download::patch_source_allowed(download, "https://updates.example/p/1.patch"));
        EXPECT_TRUE(update_download::patch_source_allowed(download, "https://updates.example:443/p/1.patch"))
            << "the default port written out is the same origin";
        EXPECT_TRUE(update_download::patch_source_allowed(download, "https://UPDATES.example/p"));
        EXPECT_FALSE(update_download::patch_source_allowed(download, "http://updates.example/p"));
        EXPECT_FALSE(update_download::patch_source_allowed(download, "https://cdn.example/p"));
        EXPECT_FALSE(update_download::patch_source_allowed(download, "https://updates.example:8443/p"));
        EXPECT_FALSE(update_download::patch_source_allowed(download, "https://user@updates.example/p"));
        EXPECT_FALSE(update_download::patch_source_allowed(download, "https://:secret@updates.example/p"));
        EXPECT_FALSE(update_download::patch_source_allowed(download, "/p/1.patch")) << "not absolute";
    }

    // One GET through the updater's client; the status of the answer it ends with.
    long status_of(
        const update_delta::Offer& offer, const std::string& url, std::vector<std::string> headers = {})
    {
        auto built = update_download::client(offer, false).value();
        auto connection = built->open().value();
        http::HttpRequest request;
        request.url = url;
        request.headers = std::move(headers);
        long status = 0;
        connection.get(
            request,
            [&](const http::HttpHead& head) {
                status = head.status;
                return true;
            },
            [](std::string_view) { return true; });
        return status;
    }

    TEST_F(UpdateServerTest, RedirectsAreFollowedFourTimesOverHttpsOnly)
    {
        server->set_file("/target", "file");
        auto redirect = [&](std::string location) {
            Fault fault;
            fault.kind = Fault::Kind::redirect;
            fault.location = std::move(location);
            fault.probes_too = true;
            return fault;
        };
        for (int i = 0; i < 4; ++i)
            server->queue_fault("/hop", redirect("/hop"));
        server->queue_fault("/hop", redirect("/target"));
        EXPECT_EQ(status_of(offer, server->origin() + "/hop"), 302) << "the fifth redirect is the answer";
        EXPECT_EQ(server->requests("/hop").size(), 5u);

        for (int i = 0; i < 3; ++i)
            server->queue_fault("/hop", redirect("/hop"));
        server->queue_fault("/hop", redirect("/target"));
        EXPECT_EQ(status_of(offer, server->origin() + "/hop"), 200)
            << "four redirects are followed to the end";

        server->queue_fault(
            "/plain", redirect("http://127.0.0.1:" + std::to_string(server->port()) + "/target"));
        EXPECT_EQ(status_of(offer, server->origin() + "/plain"), 302) << "never down to plain http";
    }

    TEST_F(UpdateServerTest, CredentialsStayWithTheirOrigin)
    {
        auto other = second_server();
        other->set_file("/target", "file");
        server->set_file("/target", "file");
        Fault away;
        away.kind = Fault::Kind::redirect;
        away.location = other->origin() + "/target";
        away.probes_too = true;
        server->queue_fault("/away", away);
        Fault home = away;
        home.location = "/target";
        server->queue_fault("/home", home);
        std::vector<std::string> secrets { "Authorization: Bearer secret", "Cookie: a=b",
            "Proxy-Authorization: x", "X-Channel: stable" };

        EXPECT_EQ(status_of(offer, server->origin() + "/away", secrets), 200);
        auto arrived = other->requests("/target").at(0);
        EXPECT_EQ(arrived.header("authorization"), "");
        EXPECT_EQ(arrived.header("cookie"), "");
        EXPECT_EQ(arrived.header("proxy-authorization"), "");
        EXPECT_EQ(arrived.header("x-channel"), "stable");

        EXPECT_EQ(status_of(offer, server->origin() + "/home", secrets), 200);
        EXPECT_EQ(server->requests("/target").at(0).header("authorization"), "Bearer secret");
    }

    TEST_F(UpdateServerTest, ARefusedProxyEndsTheFetchAtOnce)
    {
        offer.proxy = { http::Proxy::Mode::url, "ftp://proxy.example:21" };
        auto built = update_download::client(offer, false);
        ASSERT_FALSE(built);
        EXPECT_TRUE(built.error().starts_with("Invalid proxy URL")) << built.error();

        std::string bytes = "installer";
        server->set_file("/Tollenbrook.msi", bytes);
        auto fetch = job("/Tollenbrook.msi", bytes);
        fetch.offer = offer;
        auto result = update_download::fetch_file(fetch);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), built.error());
        EXPECT_TRUE(server->requests("/Tollenbrook.msi").empty());
        EXPECT_EQ(log_phases(), (std::vector<std::string> { "connecting" })) << "no further round";
    }

}

}
