#include "fixture.h"

#include "base/encoding.h"
#include "ui_bundle/ui_bundle.h"

#include <gtest/gtest.h>
#include <set>

namespace test_ui {

std::string ProgramSet::public_key() const { return base::encode_base64(signing::public_key_file(key)); }

namespace {

    const signing::Version kRunningVersion = signing::parse_version("0.10.128").value();

    std::expected<ui_bundle::VerifiedRuntime, std::string> verify(const ProgramSet& set)
    {
        return ui_bundle::verify_runtime(set.public_key(), kRunningVersion, set.program);
    }

    std::string text_of(const assets::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    TEST(VerifyRuntime, GoodSetOpensAndServesEveryAsset)
    {
        ProgramSet set;
        auto sources = fixture_sources();
        ASSERT_TRUE(ui_pack::write(sources, set.options()));
        EXPECT_EQ(set.public_key().size(), 152u);
        auto runtime = verify(set);
        ASSERT_TRUE(runtime) << runtime.error();
        EXPECT_EQ(runtime->version_text, "0.10.129");
        EXPECT_EQ(runtime->version, signing::parse_version("0.10.129").value());
        std::size_t served = 0;
        for (std::size_t pack = 0; pack < sources.size(); ++pack) {
            for (const auto& asset : sources[pack].assets) {
                auto bytes = runtime->bundle->read(asset.name);
                ASSERT_TRUE(bytes) << asset.name;
                EXPECT_EQ(text_of(*bytes), asset.bytes) << asset.name;
                EXPECT_EQ(runtime->bundle->table().at(asset.name).pack, pack) << asset.name;
                ++served;
            }
        }
        EXPECT_EQ(runtime->bundle->table().size(), served);
        for (const char* page : { "/index.html", "/scanner.html", "/scanner-tags.html" })
            EXPECT_TRUE(runtime->bundle->read(page)) << page;
        // As the windows' asset source the bundle resolves request paths; a key look-up does not.
        const shell::AssetSource& source = *runtime->bundle;
        auto scanner = source.get("scanner");
        ASSERT_TRUE(scanner);
        EXPECT_EQ(text_of(scanner->bytes), text_of(*runtime->bundle->read("/scanner.html")));
        EXPECT_EQ(scanner->media_type, "text/html");
        auto unknown = source.get("/no/such/page");
        ASSERT_TRUE(unknown);
        EXPECT_EQ(text_of(unknown->bytes), text_of(*runtime->bundle->read("/index.html")));
        EXPECT_FALSE(runtime->bundle->read("/no/such/page"));
    }

    TEST(VerifyRuntime, LegacySignatureAndPaddingAtTheLimitsVerify)
    {
        ProgramSet set;
        auto options = set.options();
        options.kind = signing::SignatureKind::Legacy;
        options.pad_descriptor_to = 65'536;
        options.pad_signature_to = 8'192;
        ASSERT_TRUE(ui_pack::write(fixture_sources(), options));
        ASSERT_EQ(std::filesystem::file_size(set.folder / "ui-runtime.json"), 65'536u);
        ASSERT_EQ(std::filesystem::file_size(set.folder / "ui-runtime.json.sig"), 8'192u);
        auto runtime = verify(set);
        EXPECT_TRUE(runtime) << runtime.error();
    }

    TEST(VerifyRuntime, SameVersionAsTheApplicationPasses)
    {
        ProgramSet set;
        auto options = set.options();
        options.version = "0.10.128";
        ASSERT_TRUE(ui_pack::write(fixture_sources(), options));
        auto runtime = verify(set);
        ASSERT_TRUE(runtime) << runtime.error();
        EXPECT_EQ(runtime->version_text, "0.10.128");
    }

    struct BrokenSet {
        const char* mutation;
        const char* error; // the exact text, or with a leading "~" a part of the facility's text
    };

    // One broken set per rule: each is refused with its text.
    const BrokenSet kBrokenSets[] = {
        { "descriptor-too-large", "UI metadata exceeds limit" },
        { "signature-too-large", "UI metadata exceeds limit" },
        { "signature-not-utf8", "~invalid utf-8" },
        { "signature-unpadded", "~base64" },
        { "signature-not-minisign", "~invalid signature" },
        { "signature-other-key", "~signature made with key" },
        { "descriptor-changed", "signature verification failed" },
        { "trusted-comment-changed", "global signature verification failed" },
        { "schema-2", "Invalid signed UI version" },
        { "one-pack", "Invalid signed UI version" },
        { "three-packs", "Invalid signed UI version" },
        { "comment-other-version", "Invalid signed UI version" },
        { "comment-version-in-longer-field", "Invalid signed UI version" },
        { "descriptor-duplicate-key", "~duplicate field `version` at line " },
        { "descriptor-missing-key", "~missing field `coreSha256` at line " },
        { "descriptor-not-object", "invalid type: sequence, expected struct Descriptor at line 1 column 1" },
        { "other-core", "UI package belongs to another native core" },
        { "core-uppercase", "UI package belongs to another native core" },
        { "version-v-prefix", "Invalid UI version" },
        { "version-older", "UI package is older than its native core" },
        { "pack-name-unknown", "Invalid UI pack" },
        { "pack-size-over-limit", "Invalid UI pack" },
        { "pack-size-wrong", "Incomplete UI pack" },
        { "pack-hash-wrong", "UI pack signature binding mismatch" },
        { "magic-wrong", "Unknown UI pack format" },
        { "index-length-over-limit", "Invalid UI pack index" },
        { "index-length-past-end", "Invalid UI pack index" },
        { "index-not-json", "~key must be a string at line 1 " },
        { "index-empty", "~EOF while parsing a value" },
        { "index-trailing-text", "~trailing characters at line 2 " },
        { "entry-missing-key", "~missing field `stored` at line " },
        { "entry-wrong-type", "~invalid type: string \"12\", expected u64 at line " },
        { "too-many-assets", "Too many UI assets" },
        { "name-without-slash", "Invalid UI asset index" },
        { "name-dot-dot", "Invalid UI asset index" },
        { "name-backslash", "Invalid UI asset index" },
        { "name-too-long", "Invalid UI asset index" },
        { "offset-gap", "Invalid UI asset index" },
        { "size-over-limit", "Invalid UI asset index" },
        { "stored-zero", "Invalid UI asset index" },
        { "sha256-short", "Invalid UI asset index" },
        { "total-over-limit", "UI assets exceed limits" },
        { "asset-past-end", "UI assets exceed limits" },
        { "duplicate-across-packs", "Duplicate UI asset" },
        { "interface-listed-twice", "Duplicate UI asset" },
        { "trailing-byte", "UI pack has trailing bytes" },
        { "entry-point-missing", "UI entry point missing" },
    };

    void PrintTo(const BrokenSet& set, std::ostream* out) { *out << set.mutation; }

    class BrokenSets : public testing::TestWithParam<BrokenSet> { };

    TEST_P(BrokenSets, AreRefusedWithTheirText)
    {
        ProgramSet set;
        ASSERT_TRUE(ui_pack::write(fixture_sources(), set.options(GetParam().mutation)));
        auto runtime = verify(set);
        ASSERT_FALSE(runtime);
        std::string expected = GetParam().error;
        if (expected.starts_with('~')) {
            EXPECT_NE(runtime.error().find(expected.substr(1)), std::string::npos) << runtime.error();
        } else {
            EXPECT_EQ(runtime.error(), expected);
        }
    }

    INSTANTIATE_TEST_SUITE_P(Mutations, BrokenSets, testing::ValuesIn(kBrokenSets), [](const auto& info) {
        std::string name = info.param.mutation;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

    TEST(BrokenSets, CoverEveryMutationOfThePackTool)
    {
        std::set<std::string> covered;
        for (const auto& row : kBrokenSets)
            covered.insert(row.mutation);
        for (const auto& mutation : ui_pack::mutations())
            if (!std::string_view(mutation.name).starts_with("asset-")) {
                EXPECT_TRUE(covered.contains(std::string(mutation.name))) << mutation.name;
            }
    }

    TEST(VerifyRuntime, ProgramWithoutFolderIsRefused)
    {
        auto runtime = ui_bundle::verify_runtime("", kRunningVersion, "tollenbrook");
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error(), "Application folder unavailable");
    }

    TEST(VerifyRuntime, MissingDescriptionGivesTheSystemText)
    {
        ProgramSet set;
        auto runtime = verify(set);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error(), "No such file or directory");
    }

    TEST(VerifyRuntime, AnyChangedDescriptionByteFails)
    {
        ProgramSet set;
        ASSERT_TRUE(ui_pack::write(fixture_sources(), set.options()));
        std::string original = read_file(set.folder / "ui-runtime.json");
        for (std::size_t at : { std::size_t { 0 }, original.size() / 2, original.size() - 1 }) {
            std::string changed = original;
            changed[at] ^= 0x20;
            write_file(set.folder / "ui-runtime.json", changed);
            auto runtime = verify(set);
            ASSERT_FALSE(runtime) << at;
            EXPECT_EQ(runtime.error(), "signature verification failed") << at;
        }
    }

    TEST(VerifyRuntime, SignatureWithSurroundingWhiteSpaceVerifies)
    {
        ProgramSet set;
        ASSERT_TRUE(ui_pack::write(fixture_sources(), set.options()));
        std::string signature = read_file(set.folder / "ui-runtime.json.sig");
        write_file(set.folder / "ui-runtime.json.sig", "  \t" + signature + "\r\n \n");
        auto runtime = verify(set);
        EXPECT_TRUE(runtime) << runtime.error();
    }

    TEST(VerifyRuntime, OlderUiVersionIsCheckedOnlyAfterTheProgramBinding)
    {
        ProgramSet set;
        ASSERT_TRUE(ui_pack::write(fixture_sources(), set.options("version-v-prefix")));
        write_file(set.program, "another program file");
        auto runtime = verify(set);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error(), "UI package belongs to another native core");
    }

    TEST(ValidVersion, MatchesOneWholeTabSeparatedField)
    {
        EXPECT_TRUE(ui_bundle::valid_version("version:1.2.3", "1.2.3"));
        EXPECT_TRUE(ui_bundle::valid_version("timestamp:1\tfile:x\tversion:1.2.3", "1.2.3"));
        EXPECT_TRUE(ui_bundle::valid_version("version:1.2.3\tfile:x", "1.2.3"));
        EXPECT_FALSE(ui_bundle::valid_version("timestamp:1\tversion:1.2.3 ", "1.2.3"));
        EXPECT_FALSE(ui_bundle::valid_version("timestamp:1 version:1.2.3", "1.2.3"));
        EXPECT_FALSE(ui_bundle::valid_version("version:1.2.30", "1.2.3"));
        EXPECT_FALSE(ui_bundle::valid_version("", "1.2.3"));
    }

    TEST(ReadLimited, AcceptsExactlyTheLimit)
    {
        Folder folder;
        write_file(folder / "a", std::string(100, 'x'));
        EXPECT_EQ(ui_bundle::read_limited(folder / "a", 100).value().size(), 100u);
        EXPECT_EQ(ui_bundle::read_limited(folder / "a", 99).error(), "UI metadata exceeds limit");
        write_file(folder / "empty", "");
        EXPECT_EQ(ui_bundle::read_limited(folder / "empty", 10).value(), "");
    }

}

}
