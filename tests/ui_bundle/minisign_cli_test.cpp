// Interop with Debian's minisign tool: its keys and both of its signature kinds verify here, and
// what the pack tool signs verifies there.

#include "fixture.h"

#include "base/encoding.h"
#include "ui_bundle/ui_bundle.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace test_ui {

namespace {

    int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

    const signing::Version kApplication = signing::parse_version("0.10.128").value();

    class MinisignTool : public testing::TestWithParam<bool> { };

    TEST_P(MinisignTool, SignsASetThatVerifies)
    {
        bool legacy = GetParam();
        Folder keys;
        ASSERT_EQ(run("minisign -G -W -p " + quoted(keys / "k.pub") + " -s " + quoted(keys / "k.key")), 0);
        ProgramSet set;
        ASSERT_EQ(
            run(std::string(UI_PACK_TOOL) + " build --no-sign --source "
                + quoted(std::filesystem::path(TB_SOURCE_DIR) / "tests/fixtures/ui") + " --out "
                + quoted(set.folder.path()) + " --program " + quoted(set.program) + " --version 0.10.129"),
            0);
        std::filesystem::path raw = keys / "raw.minisig";
        ASSERT_EQ(run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quoted(keys / "k.key")
                      + " -m " + quoted(set.folder / "ui-runtime.json") + " -x " + quoted(raw)
                      + " -t 'timestamp:1\tfile:ui-runtime.json\tversion:0.10.129'"),
            0);
        std::string signature = read_file(raw);
        auto parsed = signing::parse_signature(signature);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->kind, legacy ? signing::SignatureKind::Legacy : signing::SignatureKind::Prehashed);
        write_file(set.folder / "ui-runtime.json.sig", base::encode_base64(signature) + "\n");
        // The tool writes its key number in hex without leading zeros, so the file's length varies
        // with the key: one in sixteen of its keys has a shorter comment line.
        auto key_file = read_file(keys / "k.pub");
        auto key = signing::parse_public_key(key_file);
        ASSERT_TRUE(key) << key.error() << "\n" << key_file;
        std::string public_key = base::encode_base64(key_file);
        auto runtime = ui_bundle::verify_runtime(public_key, kApplication, set.program);
        ASSERT_TRUE(runtime) << runtime.error();
        EXPECT_EQ(runtime->version_text, "0.10.129");
        EXPECT_TRUE(runtime->bundle->read("/scanner-tags.html"));
    }

    TEST_P(MinisignTool, VerifiesWhatThePackToolSigns)
    {
        bool legacy = GetParam();
        Folder keys;
        // Once with a key of the tool, once with a key of our own generator.
        ASSERT_EQ(run("minisign -G -W -p " + quoted(keys / "k.pub") + " -s " + quoted(keys / "k.key")), 0);
        ASSERT_EQ(run(std::string(UI_PACK_TOOL) + " keygen " + quoted(keys / "own.key") + " "
                      + quoted(keys / "own.pub")),
            0);
        for (std::string name : { "k", "own" }) {
            ProgramSet set;
            ASSERT_EQ(run(std::string(UI_PACK_TOOL) + " build --source "
                          + quoted(std::filesystem::path(TB_SOURCE_DIR) / "tests/fixtures/ui") + " --out "
                          + quoted(set.folder.path()) + " --program " + quoted(set.program)
                          + " --version 0.10.129 --key " + quoted(keys / (name + ".key"))
                          + (legacy ? " --legacy" : "")),
                0)
                << name;
            auto decoded = base::decode_base64_text(read_file(set.folder / "ui-runtime.json.sig"));
            ASSERT_TRUE(decoded);
            write_file(keys / "decoded.minisig", *decoded);
            EXPECT_EQ(run("minisign -V " + std::string(legacy ? "" : "-H ") + "-p "
                          + quoted(keys / (name + ".pub")) + " -m " + quoted(set.folder / "ui-runtime.json")
                          + " -x " + quoted(keys / "decoded.minisig")),
                0)
                << name;
            auto runtime = ui_bundle::verify_runtime(
                base::encode_base64(read_file(keys / (name + ".pub"))), kApplication, set.program);
            EXPECT_TRUE(runtime) << name << ": " << runtime.error();
        }
    }

    INSTANTIATE_TEST_SUITE_P(Kinds, MinisignTool, testing::Values(false, true),
        [](const auto& info) { return info.param ? "legacy" : "prehashed"; });

}

}
