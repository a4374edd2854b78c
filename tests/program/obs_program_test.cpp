// The OBS commands of the running program, driven through its console, against the fake overlay
// service.

#include "overlay_service.h"
#include "program_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using main_test::Child;
using main_test::Installation;
using main_test::OverlayService;
using namespace std::chrono_literals;

// One committed loot result in the history.
const char* const kHistory = R"([{"analysisVersion":10,"id":"4f1c2a9e-7b3d-4c5e-9a8f-1e2d3c4b5a69",)"
                             R"("at":1700000000000,"mode":"pve","filename":"inventory.png","items":[],)"
                             R"("expenses":0,"cropRight":0.62}])";

TEST(ObsProgram, PairsConfiguresPreviewsPublishesAndSharesThroughTheCommands)
{
    OverlayService service;
    Installation installation;
    installation.extra = service.environment();
    installation.write_packs();
    std::filesystem::create_directories(installation.roaming() / "raid-loot-v1");
    std::ofstream(installation.roaming() / "raid-loot-v1" / "history.json") << kHistory;
    const std::string site = service->origin();
    std::string url;
    {
        Child child(installation, {});
        auto first = child.invoke("main", "obs_snapshot", "{}");
        ASSERT_TRUE(first.contains("ok")) << first.dump() << child.errors();
        EXPECT_EQ(first["ok"]["paired"], false);
        EXPECT_EQ(first["ok"]["url"], "");
        EXPECT_EQ(first["ok"]["status"], "ready");
        EXPECT_EQ(first["ok"]["options"]["enabled"], false);
        EXPECT_EQ(child.invoke("main", "obs_preview", "{}")["error"], "obs.unpaired");

        auto paired = child.invoke("main", "obs_pair", "{}");
        ASSERT_TRUE(paired.contains("ok")) << paired.dump() << child.errors();
        auto channel = service->channels().at(0);
        url = site + "/obs#" + channel.id + "." + channel.read_token;
        EXPECT_EQ(paired["ok"]["url"], url);
        EXPECT_EQ(paired["ok"]["options"]["enabled"], true);
        // Paired already: no second channel.
        EXPECT_EQ(child.invoke("main", "obs_pair", R"({"renew":null})")["ok"]["url"], url);
        EXPECT_EQ(service->channels().size(), 1u);

        auto configured
            = child.invoke("main", "obs_configure", R"({"options":{"enabled":true,"theme":"glass"}})");
        ASSERT_TRUE(configured.contains("ok")) << configured.dump();
        EXPECT_EQ(configured["ok"]["options"]["theme"], "glass");
        EXPECT_EQ(configured["ok"]["options"]["showCount"], false);
        EXPECT_EQ(child.invoke("main", "obs_configure", R"({"options":{"accent":"#abc"}})")["error"],
            "obs.options");

        service->set_viewers(5);
        auto previewed = child.invoke("main", "obs_preview", "{}");
        EXPECT_EQ(previewed["ok"], (nlohmann::json { { "viewers", 5 } })) << previewed.dump();

        // No draft waits: a result without an id goes out as an update; one with an id does not.
        EXPECT_TRUE(child.invoke("main", "obs_update", R"({"result":{"items":[]}})")["ok"].is_null());
        EXPECT_EQ(child.invoke("main", "obs_update", R"({"result":{"id":"x"}})")["error"], "obs.result");
        ASSERT_TRUE(service->wait_for_requests(fake_obs::Route::publish, 3, 10s));
        auto published = service->requests(fake_obs::Route::publish);
        ASSERT_EQ(published.size(), 3u);
        EXPECT_EQ(published[0].json["kind"], "settings");
        EXPECT_EQ(published[1].json["kind"], "preview");
        EXPECT_EQ(published[2].json["kind"], "update");
        EXPECT_EQ(published[2].header("authorization"), "Bearer " + channel.write_token);
        EXPECT_EQ(child.invoke("main", "obs_snapshot", "{}")["ok"]["status"], "sent");

        EXPECT_EQ(
            child.invoke("main", "loot_share", R"({"result":{"id":"unknown"}})")["error"], "obs.result");
        auto shared = child.invoke("main", "loot_share",
            R"({"result":{"id":"4f1c2a9e-7b3d-4c5e-9a8f-1e2d3c4b5a69","items":[],"mode":"pve"}})");
        ASSERT_TRUE(shared.contains("ok")) << shared.dump();
        EXPECT_TRUE(shared["ok"].get<std::string>().starts_with(site + "/r/"));

        child.send("tray quit");
        EXPECT_EQ(child.wait(), 0) << child.errors();
        // The write token is in no log and not in the clear on disk.
        EXPECT_EQ(child.errors().find(channel.write_token), std::string::npos);
        auto file = test_support::read_file(installation.roaming() / "obs-channel.bin");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->find(channel.write_token), std::string::npos);
    }
    {
        // A restart keeps the pairing and the options.
        Child child(installation, {});
        auto again = child.invoke("main", "obs_snapshot", "{}");
        ASSERT_TRUE(again.contains("ok")) << again.dump() << child.errors();
        EXPECT_EQ(again["ok"]["url"], url);
        EXPECT_EQ(again["ok"]["options"]["theme"], "glass");
        EXPECT_EQ(again["ok"]["status"], "ready");
        child.send("tray quit");
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
}

}
