#include "base/file.h"
#include "base/gzip.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "support/bytes.h"
#include "support/stop_on_growth.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using test_support::TempFolder;
using test_support::write_file;

namespace {

using test_support::bytes;

std::vector<std::uint8_t> gzip(std::string_view text)
{
    z_stream stream {};
    deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&stream, text.size()) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}

TEST(InflateGzip, InflatesOneMemberAndReportsTheDecompressorsMessage)
{
    auto packed = gzip("built-in data");
    auto inflated = base::inflate_gzip(packed);
    ASSERT_TRUE(inflated.has_value()) << inflated.error();
    EXPECT_EQ(*inflated, bytes("built-in data"));

    auto refused = base::inflate_gzip(bytes("plain text, not compressed"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "incorrect header check");

    std::vector<std::uint8_t> truncated(
        packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    auto cut = base::inflate_gzip(truncated);
    ASSERT_FALSE(cut.has_value());
    EXPECT_FALSE(cut.error().empty());
}

TEST(InflateGzip, OutputOverTheLimitIsRefused)
{
    auto packed = gzip(std::string(100'000, 'a'));
    EXPECT_TRUE(base::inflate_gzip(packed, 100'000).has_value()) << "exactly the limit";
    EXPECT_FALSE(base::inflate_gzip(packed, 99'999).has_value()) << "one byte over";
}

TEST(ReadFile, ReadsWholeFilesAndTellsWhyNot)
{
    TempFolder temp;
    write_file(temp / "small", "twelve bytes");
    write_file(temp / "empty", "");
    std::filesystem::create_directories(temp / "folder");
    ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);

    EXPECT_EQ(base::read_file(temp / "small").value(), "twelve bytes");
    EXPECT_EQ(base::read_file(temp / "small", 12).value(), "twelve bytes") << "exactly the limit";
    EXPECT_EQ(base::read_file(temp / "empty").value(), "");

    struct Case {
        const char* why;
        std::filesystem::path path;
        std::size_t limit;
        base::ReadFailure::Kind kind;
    };
    const Case cases[] = {
        { "one byte over the limit", temp / "small", 11, base::ReadFailure::Kind::too_large },
        { "no such file", temp / "absent", base::kNoReadLimit, base::ReadFailure::Kind::missing },
        { "a folder", temp / "folder", base::kNoReadLimit, base::ReadFailure::Kind::read_failed },
        { "a pipe does not block the reader", temp / "pipe", base::kNoReadLimit,
            base::ReadFailure::Kind::read_failed },
    };
    for (const auto& c : cases) {
        auto read = base::read_file(c.path, c.limit);
        ASSERT_FALSE(read.has_value()) << c.why;
        EXPECT_EQ(read.error().kind, c.kind) << c.why;
        EXPECT_FALSE(read.error().message.empty()) << c.why;
    }
}

// Kernel files report size 0, and some of them answer only the first read: a number under
// /proc/sys comes whole from one read and then ends.
TEST(ReadFile, KernelFilesOfSizeZeroComeWhole)
{
    for (const char* path : { "/proc/sys/kernel/pid_max", "/proc/self/status", "/proc/self/cmdline" }) {
        std::ifstream in(path, std::ios::binary);
        std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(expected.size(), 1u) << path;
        auto read = base::read_file(path, base::kStateFileLimit);
        ASSERT_TRUE(read.has_value()) << path << ": " << read.error().message;
        if (std::string_view(path) == "/proc/self/status") // its memory figures move between reads
            EXPECT_EQ(read->substr(0, read->find('\n')), expected.substr(0, expected.find('\n'))) << path;
        else
            EXPECT_EQ(*read, expected) << path;
        EXPECT_GT(read->size(), 1u) << path;
    }
}

// A cancel must not wait for a large file: the reader's room is reserved rather than filled, and
// the stop is looked at between parts. A sparse file is large at no cost on disk; what the read
// still touched after the stop is measured as resident memory.
TEST(ReadFile, AStopEndsTheReadOfALargeFileWithinAPart)
{
    TempFolder temp;
    constexpr std::size_t kSize = 512u << 20;
    constexpr std::size_t kMiB = 1u << 20;
    auto path = temp / "sparse";
    {
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
    }
    struct Case {
        const char* why;
        std::size_t growth; // resident growth after which the stop comes; 0: before the call
    };
    const Case cases[] = {
        { "a stop before the call: nothing is filled first", 0 },
        // Past the sanitizer's marking of the fresh room, an eighth of it.
        { "a stop once 128 MiB are read: the read ends within a part", 128 * kMiB },
    };
    for (const auto& c : cases) {
        support::StopOnGrowth stop(c.growth);
        auto read = base::read_file(path, base::kNoReadLimit, stop.token());
        std::size_t touched = stop.touched_after_stop();
        ASSERT_TRUE(stop.tripped()) << c.why << ": the read ended before the stop came";
        ASSERT_FALSE(read.has_value()) << c.why;
        EXPECT_EQ(read.error().message, "cancelled") << c.why;
        // A part is 16 MiB; the sanitizer's marking of the freed room adds an eighth of it.
        EXPECT_LE(touched, kSize / 4) << c.why;
    }
}

TEST(WriteAll, WritesEveryByteAndReportsAClosedDescriptor)
{
    TempFolder temp;
    auto path = temp / "out";
    std::string big(1 << 20, 'x');
    {
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(base::write_all(fd.get(), big).has_value());
        EXPECT_EQ(fd.close(), 0);
        EXPECT_FALSE(fd) << "closing gives the descriptor up";
    }
    EXPECT_EQ(base::read_file(path).value(), big);
    EXPECT_FALSE(base::write_all(-1, std::string_view("x")).has_value());
}

TEST(Hex, BothLetterCases)
{
    EXPECT_EQ(base::hex(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(base::hex(std::string_view("\x00\x0f\xa5\xff", 4), base::HexCase::upper), "000FA5FF");
    EXPECT_EQ(base::hex(std::string_view()), "");
}

TEST(Hex, DigitValuesOfEitherCaseAndNothingJustOutsideTheRanges)
{
    const std::pair<char, int> rows[]
        = { { '0', 0 }, { '9', 9 }, { 'a', 10 }, { 'f', 15 }, { 'A', 10 }, { 'F', 15 }, { '/', -1 },
              { ':', -1 }, { '@', -1 }, { 'G', -1 }, { '`', -1 }, { 'g', -1 }, { '\0', -1 }, { '\xff', -1 } };
    for (auto [c, value] : rows)
        EXPECT_EQ(base::hex_digit_value(c), value) << static_cast<int>(c);
}

TEST(Sha256, KnownDigestWholeInPartsAndFromAFile)
{
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(base::sha256_hex(std::string_view("abc")), abc);
    base::Sha256 parts;
    parts.update(std::string_view("a"));
    parts.update(bytes("bc"));
    EXPECT_EQ(base::hex(parts.finish()), abc);

    TempFolder temp;
    write_file(temp / "abc", "abc");
    EXPECT_EQ(base::sha256_file_hex(temp / "abc").value(), abc);
    EXPECT_FALSE(base::sha256_file_hex(temp / "absent"));
}
