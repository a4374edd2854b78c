#include "base/encoding.h"
#include "quest_media/entities.h"
#include "quest_media/quest_media.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace quest_media;

// The plain form: each replacement over the whole text in turn, each match edited in place.
std::string replaced_in_turn(
    std::string text, std::span<const std::pair<std::string_view, std::string_view>> chain)
{
    for (const auto& [from, to] : chain) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

constexpr std::pair<std::string_view, std::string_view> kCaptionChain[]
    = { { "&amp;", "&" }, { "&quot;", "\"" }, { "&#39;", "'" }, { "&nbsp;", " " } };
constexpr std::pair<std::string_view, std::string_view> kAddressChain[] = { { "&amp;", "&" } };

std::string joined_words(std::string_view text)
{
    std::string joined;
    for (auto word : base::split_unicode_space(text)) {
        if (!joined.empty())
            joined.push_back(' ');
        joined.append(word);
    }
    return joined;
}

// Characters the string writes, whether it copies, moves or fills them.
struct CountingTraits : std::char_traits<char> {
    static inline std::size_t written = 0;
    static char* copy(char* to, const char* from, std::size_t count)
    {
        written += count;
        return std::char_traits<char>::copy(to, from, count);
    }
    static char* move(char* to, const char* from, std::size_t count)
    {
        written += count;
        return std::char_traits<char>::move(to, from, count);
    }
    static char* assign(char* to, std::size_t count, char c)
    {
        written += count;
        return std::char_traits<char>::assign(to, count, c);
    }
    static void assign(char& to, const char& from)
    {
        ++written;
        to = from;
    }
};
using CountedText = std::basic_string<char, CountingTraits>;

TEST(Entities, OnePassDecodesAsTheReplacementsInTurnDo)
{
    // Pieces that make entities, parts of them, escaped ones and ones that run into each other.
    const std::string_view pieces[] = { "&", "amp;", "quot;", "#39;", "nbsp;", "&amp;", "&quot;", "&#39;",
        "&nbsp;", "a", ";", "#", "39", "q", " ", "\t", "\xC3\xA9" };
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), length(0, 24);
    for (int round = 0; round < 5'000; ++round) {
        std::string text;
        for (auto count = length(random); count > 0; --count)
            text += pieces[piece(random)];
        ASSERT_EQ(replace_each(text, kCaptionEntities), replaced_in_turn(text, kCaptionChain)) << text;
        ASSERT_EQ(replace_each(text, kAddressEntities), replaced_in_turn(text, kAddressChain)) << text;
        ASSERT_EQ(plain_text(text), joined_words(replaced_in_turn(text, kCaptionChain))) << text;
    }
}

TEST(Entities, CaptionEntitiesAreDecodedAsTheWikiEscapesThem)
{
    struct Case {
        const char* why;
        std::string_view html;
        std::string_view text;
    };
    const Case cases[] = {
        { "each entity", "&quot;a&#39;b&nbsp;c&amp;d", "\"a'b c&d" },
        { "an escaped entity ends decoded, as &amp; goes first", "&amp;quot;&amp;#39;&amp;nbsp;", "\"' " },
        { "an escaped &amp; is decoded once", "&amp;amp;", "&amp;" },
        { "a decoded & then an entity", "&amp;&quot;", "&\"" },
        { "an unfinished entity stays", "&amp &quot &#39", "&amp &quot &#39" },
        { "an entity at the very end", "x&amp;", "x&" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(replace_each(c.html, kCaptionEntities), c.text) << c.why;
    EXPECT_EQ(replace_each("a&amp;quot;b", kAddressEntities), "a&quot;b") << "an address decodes &amp; alone";
}

TEST(Entities, ACaptionOfEntitiesIsWrittenOnce)
{
    // A caption of nothing but "&amp;": every character is written at most once, where editing the
    // text in place moves the rest of it at every entity. The bound holds at any size; a quarter of
    // a MiB keeps the check cheap, and the in-place form writes thousands of times more there.
    std::string caption;
    while (caption.size() + 5 <= 262'144)
        caption += "&amp;";
    for (auto table :
        { std::span<const Replacement>(kCaptionEntities), std::span<const Replacement>(kAddressEntities) }) {
        CountingTraits::written = 0;
        auto decoded = replace_each<CountedText>(caption, table);
        auto written = CountingTraits::written;
        EXPECT_LE(written, caption.size());
        EXPECT_EQ(decoded, CountedText(caption.size() / 5, '&'));
    }
}

}
