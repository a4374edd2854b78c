#include "fixture.h"

#include "base/sha256.h"
#include "ui_bundle/ui_bundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace test_ui {

namespace {

    std::string little_endian_32(std::uint32_t value)
    {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        return out;
    }

    std::string pack_bytes(const std::string& index, const std::string& data = {})
    {
        return std::string(ui_bundle::kMagic) + little_endian_32(static_cast<std::uint32_t>(index.size()))
            + index + data;
    }

    // A pack whose assets are the given (name, content) pairs, gzip members back to back.
    std::string pack_of(
        const std::vector<std::pair<std::string, std::string>>& assets, std::string index_suffix = {})
    {
        nlohmann::json index = nlohmann::json::array();
        std::string data;
        for (const auto& [name, content] : assets) {
            std::string stored = ui_pack::gzip(content);
            index.push_back({ { "name", name }, { "offset", data.size() }, { "size", content.size() },
                { "stored", stored.size() }, { "sha256", base::sha256_hex(stored) } });
            data += stored;
        }
        return pack_bytes(index.dump() + index_suffix, data);
    }

    ui_bundle::PackInfo info_for(const Folder& folder, const std::string& file, const std::string& bytes)
    {
        write_file(folder / file, bytes);
        return { file, bytes.size(), base::sha256_hex(bytes) };
    }

    const std::vector<std::pair<std::string, std::string>> kEntryPages {
        { "/index.html", "<!doctype html><p>main</p>" },
        { "/scanner.html", "<!doctype html><p>scanner</p>" },
        { "/scanner-tags.html", "<!doctype html><p>tags</p>" },
    };

    std::expected<std::unique_ptr<ui_bundle::UiBundle>, std::string> open_with(
        const Folder& folder, std::vector<std::pair<std::string, std::string>> second)
    {
        return ui_bundle::open(folder.path(),
            { info_for(folder, "interface.tbpak", pack_of(kEntryPages)),
                info_for(folder, "data.tbpak", pack_of(second)) });
    }

    std::string text(const assets::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    TEST(OpenPack, EmptyIndexOfTwoBytesIsValid)
    {
        Folder folder;
        std::string empty = pack_bytes("[]");
        ASSERT_EQ(empty.size(), 14u);
        auto bundle = ui_bundle::open(folder.path(),
            { info_for(folder, "interface.tbpak", pack_of(kEntryPages)),
                info_for(folder, "data.tbpak", empty) });
        ASSERT_TRUE(bundle) << bundle.error();
        EXPECT_EQ((*bundle)->table().size(), 3u);
    }

    TEST(OpenPack, NoPacksMeansNoEntryPoint)
    {
        Folder folder;
        EXPECT_EQ(ui_bundle::open(folder.path(), {}).error(), "UI entry point missing");
    }

    TEST(OpenPack, IndexWithLineFeedInsideItsLengthIsAccepted)
    {
        Folder folder;
        auto bundle = ui_bundle::open(
            folder.path(), { info_for(folder, "interface.tbpak", pack_of(kEntryPages, "\n")) });
        EXPECT_TRUE(bundle) << bundle.error();
    }

    TEST(OpenPack, NameOf512BytesIsAcceptedAnd513Refused)
    {
        Folder folder;
        std::string name512 = "/" + std::string(511, 'n');
        EXPECT_TRUE(open_with(folder, { { name512, "x" } }));
        EXPECT_EQ(open_with(folder, { { name512 + "n", "x" } }).error(), "Invalid UI asset index");
        EXPECT_EQ(open_with(folder, { { "/a..b", "x" } }).error(), "Invalid UI asset index");
        EXPECT_EQ(open_with(folder, { { "", "x" } }).error(), "Invalid UI asset index");
    }

    TEST(OpenPack, TwentyThousandEntriesAreAccepted)
    {
        Folder folder;
        std::vector<std::pair<std::string, std::string>> many;
        for (int i = 0; i < 20'000; ++i)
            many.emplace_back("/many/" + std::to_string(i), "");
        auto bundle = open_with(folder, many);
        ASSERT_TRUE(bundle) << bundle.error();
        EXPECT_EQ((*bundle)->table().size(), 20'003u);
    }

    TEST(OpenPack, IndexOfExactlyTheLimitIsAccepted)
    {
        Folder folder;
        std::string index = nlohmann::json::array().dump();
        index.resize(ui_bundle::kMaxIndexLength, ' ');
        auto bundle = ui_bundle::open(folder.path(),
            { info_for(folder, "interface.tbpak", pack_of(kEntryPages)),
                info_for(folder, "data.tbpak", pack_bytes(index)) });
        EXPECT_TRUE(bundle) << bundle.error();
    }

    TEST(OpenPack, ValuesThatDoNotFitTheRecordAreRefused)
    {
        Folder folder;
        auto with_entry = [&](const std::string& entry) {
            std::string index = "[" + entry + "]";
            return ui_bundle::open(folder.path(), { info_for(folder, "data.tbpak", pack_bytes(index, "x")) });
        };
        std::string digest(64, 'a');
        EXPECT_EQ(with_entry(R"({"name":"/a","offset":0,"size":1,"stored":1,"sha256":")" + digest
                      + R"(","name":"/b"})")
                      .error(),
            "duplicate field `name` at line 1 column 128");
        EXPECT_EQ(with_entry(R"({"name":"/a","offset":-1,"size":1,"stored":1,"sha256":")" + digest + R"("})")
                      .error(),
            "invalid value: integer `-1`, expected u64 at line 1 column 25");
        EXPECT_EQ(with_entry(R"({"name":"/a","offset":0,"size":1.0,"stored":1,"sha256":")" + digest + R"("})")
                      .error(),
            "invalid type: floating point `1.0`, expected u64 at line 1 column 35");
        EXPECT_EQ(with_entry(
                      R"({"name":"/a","offset":0,"size":1,"stored":1,"sha256":")" + digest + R"(","x":[1]} )")
                      .error(),
            "UI entry point missing"); // unknown keys are skipped
        EXPECT_EQ(
            with_entry("7").error(), "invalid type: integer `7`, expected struct Entry at line 1 column 2");
    }

    TEST(ReadAsset, EmptyAssetIsAnEmptyAnswerNotNothing)
    {
        Folder folder;
        auto bundle = open_with(folder, { { "/empty.txt", "" } });
        ASSERT_TRUE(bundle) << bundle.error();
        auto bytes = (*bundle)->get("/empty.txt");
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(bytes->empty());
    }

    TEST(ReadAsset, KeysAreExact)
    {
        Folder folder;
        auto bundle = open_with(folder, {});
        ASSERT_TRUE(bundle);
        EXPECT_TRUE((*bundle)->get("/index.html"));
        EXPECT_FALSE((*bundle)->get("index.html"));
        EXPECT_FALSE((*bundle)->get("/INDEX.html"));
        EXPECT_FALSE((*bundle)->get("/index.html/"));
    }

    // Sets that open, with one asset that can never be read.
    class DamagedAsset : public testing::TestWithParam<const char*> { };

    TEST_P(DamagedAsset, AnswersNothingWhileEveryOtherAssetIsServed)
    {
        ProgramSet set;
        auto options = set.options(GetParam());
        options.target_asset = "/app.js";
        auto sources = fixture_sources();
        ASSERT_TRUE(ui_pack::write(sources, options));
        auto runtime = ui_bundle::verify_runtime(
            set.public_key(), signing::parse_version("0.10.128").value(), set.program);
        ASSERT_TRUE(runtime) << runtime.error();
        const auto& bundle = *runtime->bundle;
        EXPECT_FALSE(bundle.get("/app.js"));
        EXPECT_FALSE(bundle.get("/app.js")); // and again: nothing is remembered either way
        std::set<std::string> iterated;
        auto iterator = bundle.iter();
        while (auto item = iterator.next())
            iterated.insert(std::string(item->first));
        for (const auto& pack : sources)
            for (const auto& asset : pack.assets) {
                if (asset.name == "/app.js")
                    continue;
                auto bytes = bundle.get(asset.name);
                ASSERT_TRUE(bytes) << asset.name;
                EXPECT_EQ(text(*bytes), asset.bytes);
                EXPECT_TRUE(iterated.contains(asset.name)) << asset.name;
            }
        EXPECT_FALSE(iterated.contains("/app.js"));
        EXPECT_EQ(iterated.size(), bundle.table().size() - 1);
    }

    INSTANTIATE_TEST_SUITE_P(Mutations, DamagedAsset,
        testing::Values("asset-hash-wrong", "asset-hash-uppercase", "asset-longer", "asset-shorter"),
        [](const auto& info) {
            std::string name = info.param;
            std::replace(name.begin(), name.end(), '-', '_');
            return name;
        });

    TEST(ReadAsset, ByteChangedInThePackWhileRunningYieldsNothingForThatAssetOnly)
    {
        ProgramSet set;
        auto sources = fixture_sources();
        ASSERT_TRUE(ui_pack::write(sources, set.options()));
        auto runtime = ui_bundle::verify_runtime(
            set.public_key(), signing::parse_version("0.10.128").value(), set.program);
        ASSERT_TRUE(runtime) << runtime.error();
        const auto& bundle = *runtime->bundle;
        const auto& asset = bundle.table().at("/scanner.js");
        std::fstream pack(set.folder / "data.tbpak", std::ios::in | std::ios::out | std::ios::binary);
        pack.seekg(static_cast<std::streamoff>(asset.absolute_offset + asset.stored / 2));
        char byte = 0;
        pack.read(&byte, 1);
        pack.seekp(static_cast<std::streamoff>(asset.absolute_offset + asset.stored / 2));
        byte = static_cast<char>(byte ^ 0x01);
        pack.write(&byte, 1);
        pack.flush();
        EXPECT_FALSE(bundle.get("/scanner.js"));
        EXPECT_TRUE(bundle.get("/scanner.html"));
        EXPECT_TRUE(bundle.get("/index.html"));
        byte = static_cast<char>(byte ^ 0x01);
        pack.seekp(static_cast<std::streamoff>(asset.absolute_offset + asset.stored / 2));
        pack.write(&byte, 1);
        pack.flush();
        EXPECT_TRUE(bundle.get("/scanner.js")); // the same asset later, once whole again
    }

    TEST(ReadAsset, FlippedStoredByteFromThePackToolYieldsNothing)
    {
        ProgramSet set;
        auto options = set.options("asset-byte-flipped");
        options.target_asset = "/scanner.js";
        ASSERT_TRUE(ui_pack::write(fixture_sources(), options));
        auto runtime = ui_bundle::verify_runtime(
            set.public_key(), signing::parse_version("0.10.128").value(), set.program);
        ASSERT_TRUE(runtime) << runtime.error();
        EXPECT_FALSE(runtime->bundle->get("/scanner.js"));
        EXPECT_TRUE(runtime->bundle->get("/scanner.html"));
    }

    TEST(ReadAsset, ThreadsReadingTheSamePackGetCorrectBytes)
    {
        Folder folder;
        std::vector<std::pair<std::string, std::string>> assets;
        for (int i = 0; i < 8; ++i)
            assets.emplace_back(
                "/asset/" + std::to_string(i), std::string(10'000 + i * 997, static_cast<char>('a' + i)));
        auto bundle = open_with(folder, assets);
        ASSERT_TRUE(bundle);
        std::atomic<int> wrong = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 50; ++round) {
                    const auto& [name, content] = assets[static_cast<std::size_t>((round + t) % 8)];
                    auto bytes = (*bundle)->get(name);
                    if (!bytes || text(*bytes) != content)
                        ++wrong;
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(wrong, 0);
    }

}

}
