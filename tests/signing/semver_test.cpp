#include "signing/semver.h"

#include <gtest/gtest.h>

namespace {

using signing::parse_version;

TEST(ParseVersion, AcceptsOnlyTheWholeForm)
{
    for (const char* good : { "0.10.128", "1.2.3-beta.1", "1.2.3+build.07", "1.2.3-rc-1+x", "0.0.0" })
        EXPECT_TRUE(parse_version(good)) << good;
    for (const char* bad : { "v0.10.128", "0.10", "0.10.128.1", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+",
             "1.2.3-01", "1.2.3-a..b", " 1.2.3", "1.2.3 ", "1.2.x", "18446744073709551616.0.0", "" })
        EXPECT_FALSE(parse_version(bad)) << bad;
    auto version = parse_version("18446744073709551615.2.3-beta+b").value();
    EXPECT_EQ(version.major, 18446744073709551615u);
    EXPECT_EQ(version.pre_release, "beta");
    EXPECT_EQ(version.build, "b");
    EXPECT_EQ(version.text(), "18446744073709551615.2.3-beta+b");
}

TEST(CompareVersions, FollowsSemanticVersionOrder)
{
    // Each row is strictly lower than the next.
    const char* ascending[]
        = { "0.9.999", "0.10.128-alpha", "0.10.128-alpha.1", "0.10.128-alpha.beta", "0.10.128-beta",
              "0.10.128-beta.2", "0.10.128-beta.11", "0.10.128-rc.1", "0.10.128", "0.10.128+build.1",
              "0.10.128+build.2", "0.10.128+build.10", "0.10.128+build.a", "0.10.129", "0.11.0", "1.0.0" };
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto lower = parse_version(ascending[i]).value();
        auto higher = parse_version(ascending[i + 1]).value();
        EXPECT_LT(lower, higher) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(higher, lower) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(parse_version("1.2.3-beta+x").value(), parse_version("1.2.3-beta+x").value());
}

}
