#include "update_delta/update_delta.h"

#include "delta_patch/writer.h"
#include "support/stop_on_growth.h"
#include "support/update_offer.h"

#include <gtest/gtest.h>

namespace {

using delta_patch::Op;
using update_delta::Delta;

Op copy(std::uint64_t offset, std::uint32_t length)
{
    Op op;
    op.kind = Op::Kind::copy;
    op.offset = offset;
    op.length = length;
    return op;
}

Op literal(std::string data)
{
    Op op;
    op.kind = Op::Kind::literal;
    op.data = std::move(data);
    return op;
}

Op end() { return Op {}; }

Op code(std::uint8_t value)
{
    Op op;
    op.kind = Op::Kind::code;
    op.code = value;
    return op;
}

// A base, a target and the offer that signs the target, with patches made against them.
struct Fixture {
    test_support::UpdateSigner signer;
    std::string base = test_support::noise(300'000, 1);
    std::string target;
    update_delta::Offer offer;

    Fixture()
    {
        // The new release shares most of its bytes with the old one, moved about.
        target = base.substr(100'000, 150'000) + test_support::noise(20'000, 2) + base.substr(0, 90'000);
        offer = signer.offer(target);
    }

    delta_patch::Header header() const
    {
        delta_patch::Header header;
        header.base_sha256 = delta_patch::sha256_raw(base);
        header.target_sha256 = delta_patch::sha256_raw(target);
        header.target_size = target.size();
        return header;
    }

    Delta entry_for(const std::string& patch) const
    {
        Delta entry;
        entry.algorithm = "tbk-cdc-gzip-v1";
        entry.fromVersion = "0.10.128";
        entry.toVersion = "0.10.129";
        entry.baseSha256 = update_delta::sha256_hex(base);
        entry.targetSha256 = update_delta::sha256_hex(target);
        entry.targetSize = target.size();
        entry.sha256 = update_delta::sha256_hex(patch);
        entry.size = patch.size();
        return entry;
    }

    Result<std::string> apply(const std::string& patch) const
    {
        return update_delta::apply(offer, base, patch, entry_for(patch));
    }

    std::string raw(const std::vector<Op>& ops) const
    {
        return delta_patch::gzip(delta_patch::encode(header(), ops));
    }
};

TEST(DeltaHex, Sha256TextIsExactlySixtyFourLowerCaseDigits)
{
    std::string good(64, 'a');
    EXPECT_TRUE(update_delta::is_sha256_hex(good));
    EXPECT_FALSE(update_delta::is_sha256_hex(std::string(64, 'A'))) << "upper case is refused";
    EXPECT_FALSE(update_delta::is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(update_delta::is_sha256_hex(std::string(65, 'a')));
    EXPECT_FALSE(update_delta::is_sha256_hex(std::string(63, 'a') + "g"));
    EXPECT_EQ(update_delta::to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(
        update_delta::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DeltaApply, PatchFromTheBuilderRebuildsTheTargetByteForByte)
{
    Fixture fixture;
    auto patch = delta_patch::make_patch(fixture.base, fixture.target);
    EXPECT_LT(patch.size(), fixture.target.size() / 4) << "the builder found the shared blocks";
    auto rebuilt = fixture.apply(patch);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(*rebuilt, fixture.target);
}

TEST(DeltaApply, SimplestPatchesRebuild)
{
    Fixture fixture;
    EXPECT_EQ(fixture.apply(fixture.raw({ literal(fixture.target), end() })).value(), fixture.target)
        << "one literal holding the whole target";

    // Base and target equal: one copy of the whole base.
    Fixture same;
    same.target = same.base;
    same.offer = same.signer.offer(same.target);
    auto rebuilt = same.apply(same.raw({ copy(0, static_cast<std::uint32_t>(same.base.size())), end() }));
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(*rebuilt, same.target);
}

TEST(DeltaApply, HostilePatchesAreRefusedWithTheirReason)
{
    Fixture fixture;
    const auto size = static_cast<std::uint32_t>(fixture.target.size());
    const auto base_size = fixture.base.size();
    std::string first_part = fixture.target.substr(0, size - 1);

    struct Case {
        const char* why;
        std::string patch;
        std::string expected;
    };
    std::vector<Case> cases;

    auto header = fixture.header();
    header.magic = "TBKDP02\n";
    cases.push_back({ "wrong magic is a base mismatch",
        delta_patch::gzip(delta_patch::encode(header, { end() })), "Delta base mismatch" });
    header = fixture.header();
    header.base_sha256 = delta_patch::sha256_raw("another base");
    cases.push_back({ "made for another base", delta_patch::gzip(delta_patch::encode(header, { end() })),
        "Delta base mismatch" });
    header = fixture.header();
    header.target_size += 1;
    cases.push_back({ "target length one off, before any operation",
        delta_patch::gzip(delta_patch::encode(header, { code(0x02) })), "Delta target mismatch" });
    header = fixture.header();
    header.target_sha256 = delta_patch::sha256_raw("another target");
    cases.push_back({ "another target digest", delta_patch::gzip(delta_patch::encode(header, { end() })),
        "Delta target mismatch" });
    cases.push_back({ "copy starting at the base's end", fixture.raw({ copy(base_size, 1), end() }),
        "Invalid delta copy" });
    cases.push_back(
        { "copy whose end overflows", fixture.raw({ copy(~0ull, 2), end() }), "Invalid delta copy" });
    cases.push_back({ "copy of length 0", fixture.raw({ copy(0, 0), end() }), "Invalid delta copy" });
    cases.push_back({ "copies overlapping past the target's size",
        fixture.raw({ copy(0, 200'000), copy(0, 200'000), end() }), "Invalid delta copy" });
    cases.push_back({ "literal one byte past the room", fixture.raw({ literal(fixture.target + "x"), end() }),
        "Invalid delta literal" });
    Op empty = literal("");
    cases.push_back({ "literal of length 0", fixture.raw({ empty, end() }), "Invalid delta literal" });
    cases.push_back({ "code 0x02", fixture.raw({ code(0x02) }), "Unknown delta operation" });
    cases.push_back({ "end with the output one byte short", fixture.raw({ literal(first_part), end() }),
        "Reconstructed installer integrity mismatch" });
    cases.push_back({ "a byte after end", fixture.raw({ literal(fixture.target), end(), code(0x00) }),
        "Reconstructed installer integrity mismatch" });
    std::string flipped = fixture.target;
    flipped[10] ^= 1;
    cases.push_back({ "right length, wrong bytes", fixture.raw({ literal(flipped), end() }),
        "Reconstructed installer integrity mismatch" });

    for (const auto& row : cases) {
        auto result = fixture.apply(row.patch);
        ASSERT_FALSE(result) << row.why;
        EXPECT_EQ(result.error(), row.expected) << row.why;
    }
}

TEST(DeltaApply, BrokenStreamsEndWithTheReadersDescription)
{
    Fixture fixture;
    auto whole = fixture.raw({ literal(fixture.target), end() });
    std::string cut = whole.substr(0, whole.size() / 2);
    auto result = fixture.apply(cut);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unexpected end of the compressed patch") << "cut in the middle of a literal";

    std::string no_trailer = whole.substr(0, whole.size() - 8);
    result = fixture.apply(no_trailer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unexpected end of the compressed patch") << "gzip trailer missing after END";

    std::string bad_crc = whole;
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    result = fixture.apply(bad_crc);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "corrupt patch stream: incorrect data check");

    result = fixture.apply("not gzip at all");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("corrupt patch stream")) << result.error();
}

TEST(DeltaApply, InputsAreCheckedBeforeDecompression)
{
    Fixture fixture;
    auto patch = delta_patch::make_patch(fixture.base, fixture.target);
    auto entry = fixture.entry_for(patch);
    entry.size += 1;
    EXPECT_EQ(update_delta::apply(fixture.offer, fixture.base, patch, entry).error(),
        "Delta input integrity mismatch")
        << "patch length differs from size";
    entry = fixture.entry_for(patch);
    entry.baseSha256 = update_delta::sha256_hex("other");
    EXPECT_EQ(update_delta::apply(fixture.offer, fixture.base, patch, entry).error(),
        "Delta input integrity mismatch");
    entry = fixture.entry_for(patch);
    entry.sha256 = update_delta::sha256_hex("other");
    EXPECT_EQ(update_delta::apply(fixture.offer, fixture.base, patch, entry).error(),
        "Delta input integrity mismatch");
}

TEST(DeltaApply, TheRebuiltInstallerMustCarryTheOffersSignature)
{
    Fixture fixture;
    auto patch = delta_patch::make_patch(fixture.base, fixture.target);

    auto offer = fixture.offer;
    offer.signature = fixture.signer.signature("something else", offer.version);
    auto result = update_delta::apply(offer, fixture.base, patch, fixture.entry_for(patch));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Update signature verification failed")) << result.error();

    offer.signature = fixture.signer.signature(fixture.target, "0.10.127");
    result = update_delta::apply(offer, fixture.base, patch, fixture.entry_for(patch));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Update signature is for another version") << "a signature of an older release";

    test_support::UpdateSigner stranger;
    offer.signature = stranger.signature(fixture.target, offer.version);
    EXPECT_FALSE(update_delta::apply(offer, fixture.base, patch, fixture.entry_for(patch)))
        << "signed by another key";
}

TEST(DeltaApply, OperationBudgetEndsAtTheMillionthOperation)
{
    // One-byte literals: 999,999 of them rebuild a target of that size; one more exhausts the budget.
    for (std::size_t count : { std::size_t { 999'999 }, std::size_t { 1'000'000 } }) {
        Fixture fixture;
        fixture.target = test_support::noise(count, 7);
        fixture.offer = fixture.signer.offer(fixture.target);
        std::string content = delta_patch::encode(fixture.header(), {});
        content.reserve(content.size() + count * 6 + 1);
        for (char byte : fixture.target) {
            content += std::string("\x01\x01\x00\x00\x00", 5);
            content.push_back(byte);
        }
        content.push_back('\xff');
        auto result = fixture.apply(delta_patch::gzip(content));
        if (count == 999'999)
            EXPECT_TRUE(result) << result.error();
        else
            EXPECT_EQ(result.error(), "Too many delta operations");
    }
}

}

namespace {

TEST(DeltaApply, AStoppedRebuildEndsAsCancelled)
{
    Fixture fixture;
    auto patch = delta_patch::make_patch(fixture.base, fixture.target);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(update_delta::apply(
                  fixture.offer, fixture.base, patch, fixture.entry_for(patch), stopped.get_token()),
        std::unexpected(std::string("cancelled")));
    std::stop_source running;
    EXPECT_EQ(update_delta::apply(
                  fixture.offer, fixture.base, patch, fixture.entry_for(patch), running.get_token()),
        fixture.target);

    // A stop that comes part-way through one large operation ends the rebuild within a part of
    // it: neither a literal nor a copy of 128 MiB runs to its end, and a literal's room is not
    // filled before it is inflated. The output's growth is what is watched and measured.
    constexpr std::uint32_t kLarge = 128u << 20;
    constexpr std::size_t kMiB = 1u << 20;
    struct Case {
        const char* why;
        bool copies; // one copy of the whole base, else one literal
    };
    const Case cases[] = {
        { "one literal of 128 MiB", false },
        { "one copy of 128 MiB", true },
    };
    for (const auto& c : cases) {
        std::string base = c.copies ? std::string(kLarge, 'b') : fixture.base;
        // The target is never reached, so its digest need only agree between header and entry.
        delta_patch::Header header;
        header.base_sha256 = delta_patch::sha256_raw(base);
        header.target_sha256 = delta_patch::sha256_raw("a target that is never finished");
        header.target_size = kLarge;
        auto patch = delta_patch::gzip(delta_patch::encode(
            header, { c.copies ? copy(0, kLarge) : literal(std::string(kLarge, 'l')), end() }));
        Delta entry = fixture.entry_for(patch);
        entry.baseSha256 = update_delta::sha256_hex(base);
        entry.targetSha256 = update_delta::to_hex(header.target_sha256);
        entry.targetSize = kLarge;

        // Past the sanitizer's marking of the fresh output, an eighth of it.
        support::StopOnGrowth stop(48 * kMiB);
        auto rebuilt = update_delta::apply(fixture.offer, base, patch, entry, stop.token());
        std::size_t touched = stop.touched_after_stop();
        ASSERT_TRUE(stop.tripped()) << c.why << ": the rebuild ended before the stop came";
        EXPECT_EQ(rebuilt, std::unexpected(std::string("cancelled"))) << c.why;
        // A part is 16 MiB; the sanitizer's marking of the freed output adds an eighth of it.
        EXPECT_LE(touched, 48 * kMiB) << c.why;
    }
}

// The decompressed stream may hold the target size plus 16 MiB: copies cost 13 bytes of stream each
// and no output data, so a patch that spends the whole operation budget on one-byte copies is the
// longest stream a valid patch can have (about 11.4 MiB past the target size).
TEST(DeltaApply, TheInflateLimitLeavesRoomForTheLongestValidStream)
{
    Fixture fixture;
    constexpr std::size_t kCopies = 999'999;
    fixture.target.clear();
    fixture.target.reserve(kCopies);
    for (std::size_t at = 0; at < kCopies; ++at)
        fixture.target.push_back(fixture.base[(at * 7919) % fixture.base.size()]);
    fixture.offer = fixture.signer.offer(fixture.target);
    std::string content = delta_patch::encode(fixture.header(), {});
    content.reserve(content.size() + kCopies * 13 + 1);
    for (std::size_t at = 0; at < kCopies; ++at) {
        std::uint64_t offset = (at * 7919) % fixture.base.size();
        content.push_back('\x00');
        for (int shift = 0; shift < 64; shift += 8)
            content.push_back(static_cast<char>((offset >> shift) & 0xff));
        content += std::string("\x01\x00\x00\x00", 4);
    }
    content.push_back('\xff');
    ASSERT_GT(content.size(), fixture.target.size() + (11u << 20)) << "a stream past target + 11 MiB";
    auto rebuilt = fixture.apply(delta_patch::gzip(content));
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(*rebuilt, fixture.target);

    // Anything after END that lies within the limit is seen and refused.
    content += "trailing";
    EXPECT_EQ(
        fixture.apply(delta_patch::gzip(content)).error(), "Reconstructed installer integrity mismatch");
}

}
