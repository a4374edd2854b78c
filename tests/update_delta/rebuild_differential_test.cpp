// The rebuild overlaps its hashes with the decoding and answers its checks out of the order it
// learns them in; held here, on generated patches (valid, and broken in one or several ways at
// once), to a plain form that does every step after the other as the format describes them.

#include "update_delta/update_delta.h"

#include "base/encoding.h"
#include "delta_patch/writer.h"
#include "signing/minisign.h"
#include "support/update_offer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <random>

namespace {

using delta_patch::Op;
using update_delta::Delta;

constexpr std::string_view kReaderFailure = "(the reader's own description)";

// The whole decompressed stream, as far as it goes within the limit, and whether it ended cleanly
// before the limit (a stream cut off or broken has no clean end).
struct Inflated {
    std::string bytes;
    bool clean_end = false;
};

Inflated inflate_all(std::string_view patch, std::uint64_t limit)
{
    Inflated inflated;
    z_stream stream {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return inflated;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(patch.data()));
    stream.avail_in = static_cast<uInt>(patch.size());
    std::array<char, 65536> buffer {};
    for (;;) {
        auto room = std::min<std::uint64_t>(buffer.size(), limit - inflated.bytes.size());
        if (room == 0)
            break;
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(room);
        int result = inflate(&stream, Z_NO_FLUSH);
        inflated.bytes.append(buffer.data(), room - stream.avail_out);
        if (result == Z_STREAM_END) {
            inflated.clean_end = stream.avail_in == 0;
            break;
        }
        if (result != Z_OK)
            break;
    }
    inflateEnd(&stream);
    return inflated;
}

std::uint64_t little_endian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Every step in turn: the inputs' digests, the whole stream inflated, the header, the operations,
// the output's digest, the signature.
Result<std::string> plain_apply(
    const update_delta::Offer& offer, std::string_view base, std::string_view patch, const Delta& entry)
{
    auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
    if (update_delta::sha256_hex(base) != entry.baseSha256 || patch.size() != entry.size
        || update_delta::sha256_hex(patch) != entry.sha256)
        return fail("Delta input integrity mismatch");
    auto stream = inflate_all(patch, entry.targetSize + 16 * 1024 * 1024);
    std::size_t at = 0;
    auto read = [&](std::size_t count) -> std::optional<std::string_view> {
        if (stream.bytes.size() - at < count)
            return std::nullopt;
        at += count;
        return std::string_view(stream.bytes).substr(at - count, count);
    };
    auto magic = read(8);
    if (!magic)
        return fail(kReaderFailure);
    if (*magic != std::string_view("TBKDP01\n", 8))
        return fail("Delta base mismatch");
    auto base_digest = read(32);
    if (!base_digest)
        return fail(kReaderFailure);
    if (update_delta::to_hex(*base_digest) != update_delta::sha256_hex(base))
        return fail("Delta base mismatch");
    auto target_digest = read(32);
    auto target_size = read(8);
    if (!target_digest || !target_size)
        return fail(kReaderFailure);
    if (little_endian(*target_size) != entry.targetSize
        || update_delta::to_hex(*target_digest) != entry.targetSha256)
        return fail("Delta target mismatch");

    std::string output;
    std::uint64_t budget = 1'000'000;
    for (;;) {
        auto code = read(1);
        if (!code)
            return fail(kReaderFailure);
        std::uint64_t room = entry.targetSize - output.size();
        if ((*code)[0] == '\x00') {
            auto offset = read(8);
            auto length = read(4);
            if (!offset || !length)
                return fail(kReaderFailure);
            auto from = little_endian(*offset);
            auto count = little_endian(*length);
            if (count == 0 || from > base.size() || count > base.size() - from || count > room)
                return fail("Invalid delta copy");
            output.append(base.substr(from, count));
        } else if ((*code)[0] == '\x01') {
            auto length = read(4);
            if (!length)
                return fail(kReaderFailure);
            auto count = little_endian(*length);
            if (count == 0 || count > room)
                return fail("Invalid delta literal");
            auto data = read(count);
            if (!data)
                return fail(kReaderFailure);
            output.append(*data);
        } else if ((*code)[0] == '\xff') {
            // The byte after END: one is there, or the stream is broken, or it ended.
            bool limit_reached = stream.bytes.size() == entry.targetSize + 16 * 1024 * 1024;
            if (at == stream.bytes.size() && !stream.clean_end && !limit_reached)
                return fail(kReaderFailure);
            if (at < stream.bytes.size() || output.size() != entry.targetSize
                || update_delta::sha256_hex(output) != entry.targetSha256)
                return fail("Reconstructed installer integrity mismatch");
            break;
        } else {
            return fail("Unknown delta operation");
        }
        if (--budget == 0)
            return fail("Too many delta operations");
    }
    TRY(update_delta::verify_signature(offer, output));
    return output;
}

// The texts the gzip reader ends a rebuild with.
bool reader_failure(const std::string& text)
{
    return text.starts_with("unexpected end of the") || text.starts_with("corrupt patch stream")
        || text.starts_with("trailing data");
}

// Bytes that compress poorly, eight at a time (the test build checks every byte of a loop).
std::string random_bytes(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size + 8, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        auto word = random();
        std::memcpy(bytes.data() + at, &word, 8);
    }
    bytes.resize(size);
    return bytes;
}

class Generator {
public:
    explicit Generator(std::uint32_t seed)
        : m_random(seed)
    {
    }
    std::uint64_t below(std::uint64_t bound) { return bound ? m_random() % bound : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::mt19937_64 m_random;
};

struct Case {
    std::string base;
    std::string patch;
    Delta entry;
    update_delta::Offer offer;
    std::string about;
};

Case generate(std::uint32_t seed, const signing::SecretKey& key, const signing::SecretKey& other)
{
    Generator random(seed);
    Case made;
    // Mostly small, now and then past the parts and steps in which the output is hashed; now and
    // then of many small operations.
    const bool large = random.chance(4);
    std::size_t base_size = large ? 4'300'000 + random.below(1'000'000) : 1 + random.below(200'000);
    made.base = random_bytes(base_size, seed * 7 + 1);

    std::vector<Op> ops;
    std::string target;
    std::size_t pieces = 1 + random.below(large ? 6 : random.chance(10) ? 3000 : 40);
    for (std::size_t i = 0; i < pieces; ++i) {
        Op op;
        if (random.chance(65)) {
            op.kind = Op::Kind::copy;
            op.offset = random.below(made.base.size());
            op.length = static_cast<std::uint32_t>(1 + random.below(made.base.size() - op.offset));
            if (pieces > 40 || random.chance(50))
                op.length = std::min<std::uint32_t>(op.length, 1 + random.below(3000));
            target.append(made.base, op.offset, op.length);
        } else {
            op.kind = Op::Kind::literal;
            op.data = random_bytes(1 + random.below(large ? 1'500'000 : 2000), seed * 7919 + i);
            target += op.data;
        }
        ops.push_back(std::move(op));
    }
    ops.push_back(Op {});

    delta_patch::Header header;
    header.base_sha256 = delta_patch::sha256_raw(made.base);
    header.target_sha256 = delta_patch::sha256_raw(target);
    header.target_size = target.size();
    made.entry.baseSha256 = update_delta::sha256_hex(made.base);
    made.entry.targetSha256 = update_delta::sha256_hex(target);
    made.entry.targetSize = target.size();

    // Faults, none to several at once, so that which one answers first is put to the test.
    auto fault = [&](unsigned percent, const char* name) {
        bool chosen = random.chance(percent);
        if (chosen)
            made.about += std::string(name) + " ";
        return chosen;
    };
    if (fault(6, "magic"))
        header.magic[random.below(8)] ^= 1;
    if (fault(6, "header-base"))
        header.base_sha256[random.below(32)] ^= 1;
    if (fault(5, "header-target"))
        header.target_sha256[random.below(32)] ^= 1;
    if (fault(5, "header-size"))
        header.target_size = random.chance(50) ? header.target_size + 1 : header.target_size - 1;
    if (fault(6, "bad-op")) {
        auto& op = ops[random.below(ops.size() - 1)];
        switch (random.below(5)) {
        case 0:
            op = Op { Op::Kind::copy, made.base.size(), 1, {}, false, 0 };
            break;
        case 1:
            op = Op { Op::Kind::copy, 0, 0, {}, false, 0 };
            break;
        case 2:
            op.kind = Op::Kind::literal;
            op.length = 0;
            op.length_override = true;
            break;
        case 3:
            op.kind = Op::Kind::literal;
            op.data = "x";
            op.length = static_cast<std::uint32_t>(target.size() + 1);
            op.length_override = true;
            break;
        default:
            op = Op { Op::Kind::code, 0, 0, {}, false, static_cast<std::uint8_t>(2 + random.below(250)) };
        }
    }
    if (fault(5, "no-end"))
        ops.pop_back();
    if (fault(4, "after-end"))
        ops.push_back(Op { Op::Kind::code, 0, 0, {}, false, 0x00 });
    if (fault(4, "short") && ops.size() > 2)
        ops.erase(ops.end() - 2);
    made.patch = delta_patch::gzip(delta_patch::encode(header, ops));
    if (fault(5, "cut"))
        made.patch.resize(random.below(made.patch.size()));

    made.entry.sha256 = update_delta::sha256_hex(made.patch);
    made.entry.size = made.patch.size();
    if (fault(4, "entry-base"))
        made.entry.baseSha256[random.below(64)] = made.entry.baseSha256[0] == 'a' ? 'b' : 'a';
    if (fault(3, "entry-patch"))
        made.entry.sha256[random.below(64)] = made.entry.sha256[0] == 'a' ? 'b' : 'a';
    if (fault(3, "entry-size"))
        made.entry.size += 1;
    if (fault(4, "entry-target"))
        made.entry.targetSha256[random.below(64)] = made.entry.targetSha256[0] == 'a' ? 'b' : 'a';

    // The offer's signature: prehashed or legacy, over the target or something else, by the
    // offer's key or another, for this version or another, or no signature at all.
    made.offer.version = "0.10.129";
    made.offer.public_key = base::encode_base64(signing::public_key_file(key));
    auto kind = random.chance(25) ? signing::SignatureKind::Legacy : signing::SignatureKind::Prehashed;
    if (kind == signing::SignatureKind::Legacy)
        made.about += "legacy ";
    std::string signed_bytes = fault(5, "signs-other") ? target + "!" : target;
    std::string version = fault(4, "other-version") ? "0.10.130" : made.offer.version;
    const auto& signer = fault(4, "other-key") ? other : key;
    made.offer.signature = base::encode_base64(
        signing::sign(signer, signed_bytes, "timestamp:1\tversion:" + version, kind).value());
    if (fault(3, "garbled-signature"))
        made.offer.signature = "not base64!";
    if (fault(3, "garbled-key"))
        made.offer.public_key = base::encode_base64("untrusted comment: nothing\nAAAA\n");
    return made;
}

TEST(DeltaRebuild, AnswersAsThePlainFormOnGeneratedPatches)
{
    auto key = signing::generate_key_pair().value();
    auto other = signing::generate_key_pair().value();
    std::size_t rebuilt = 0;
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        auto made = generate(seed, key, other);
        auto shipped = update_delta::apply(made.offer, made.base, made.patch, made.entry);
        auto plain = plain_apply(made.offer, made.base, made.patch, made.entry);
        std::string context = "seed " + std::to_string(seed) + ": " + made.about;
        if (plain) {
            ASSERT_TRUE(shipped) << context << shipped.error();
            ASSERT_TRUE(*shipped == *plain) << context << "rebuilt other bytes";
            ++rebuilt;
        } else if (plain.error() == kReaderFailure) {
            ASSERT_FALSE(shipped) << context;
            EXPECT_TRUE(reader_failure(shipped.error())) << context << shipped.error();
        } else {
            ASSERT_FALSE(shipped) << context << "rebuilt where the plain form said " << plain.error();
            EXPECT_EQ(shipped.error(), plain.error()) << context;
        }
    }
    // Both sides of the comparison were reached.
    EXPECT_GT(rebuilt, 60u);
    EXPECT_LT(rebuilt, 300u);
}

}
