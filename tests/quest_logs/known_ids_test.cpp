// The catalogue's known ids as read in one pass, against the parsed tree they were once taken from,
// over many generated catalogues and the built-in one.

#include "quest_logs/quest_logs.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace {

using base::json::Value;

constexpr std::array<std::string_view, 3> kReportModes { "regular", "pve", "pvp-season" };

// The plain form: the whole tree, then each mode's ids.
std::optional<quest_logs::KnownIds> from_tree(std::string_view text)
{
    auto catalogue = base::json::parse(text);
    if (!catalogue)
        return std::nullopt;
    quest_logs::KnownIds known;
    auto tasks = catalogue->is_object() ? catalogue->find("tasks") : catalogue->end();
    if (!catalogue->is_object() || tasks == catalogue->end() || !tasks->is_array())
        return known;
    known.tasks_listed = true;
    for (std::size_t m = 0; m < kReportModes.size(); ++m)
        for (const auto& task : *tasks) {
            if (!task.is_object())
                continue;
            auto id = task.find("id");
            auto variants = task.find("variants");
            if (id == task.end() || !id->is_string() || variants == task.end() || !variants->is_object())
                continue;
            if (variants->contains(std::string(kReportModes[m])))
                known.modes[m].insert(id->get<std::string>());
        }
    return known;
}

class Generator {
public:
    explicit Generator(unsigned seed)
        : m_random(seed)
    {
    }

    std::string catalogue()
    {
        std::string text = "{";
        const int keys = pick(4);
        for (int k = 0; k < keys; ++k) {
            if (k > 0)
                text += ",";
            text += pick(4) == 0 ? "\"other\":" + scalar() : "\"tasks\":" + tasks();
        }
        text += "}";
        switch (pick(30)) {
        case 0:
            return "[" + tasks() + "]";
        case 1:
            return text.substr(0, text.size() / 2);
        case 2:
            return text + " x";
        default:
            return text;
        }
    }

private:
    int pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }

    std::string scalar()
    {
        static const std::array<std::string, 6> values { "null", "7", "-2", "1.5", "true", "\"text\"" };
        return values[static_cast<std::size_t>(pick(6))];
    }

    std::string id() { return "\"task-" + std::to_string(pick(8)) + (pick(6) == 0 ? "\\u0041\"" : "\""); }

    std::string variants()
    {
        static const std::array<std::string, 7> names { "regular", "pve", "pvp-season", "pvp", "PVE", "",
            "p\\u0076e" };
        if (pick(8) == 0)
            return pick(2) ? "[\"regular\"]" : scalar();
        std::string text = "{";
        const int count = pick(4);
        for (int i = 0; i < count; ++i)
            text += (i ? ",\"" : "\"") + names[static_cast<std::size_t>(pick(7))]
                + "\":" + (pick(3) ? "{}" : "{\"nested\":[1,{\"pve\":2}]}");
        return text + "}";
    }

    std::string task()
    {
        if (pick(10) == 0)
            return scalar();
        std::string text = "{";
        const int count = pick(5);
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                text += ",";
            switch (pick(4)) {
            case 0:
                text += "\"id\":" + (pick(5) == 0 ? scalar() : id());
                break;
            case 1:
            case 2:
                text += "\"variants\":" + variants();
                break;
            default:
                text += "\"name\":{\"id\":\"inner\",\"variants\":{\"regular\":{}}}";
            }
        }
        return text + "}";
    }

    std::string tasks()
    {
        if (pick(8) == 0)
            return pick(2) ? "{}" : scalar();
        std::string text = "[";
        const int count = pick(6);
        for (int i = 0; i < count; ++i)
            text += (i ? "," : "") + task();
        return text + "]";
    }

    std::mt19937 m_random;
};

void expect_same(std::string_view text)
{
    auto fast = quest_logs::known_ids(text);
    auto plain = from_tree(text);
    ASSERT_EQ(fast.has_value(), plain.has_value()) << text;
    if (!plain)
        return;
    EXPECT_EQ(fast->tasks_listed, plain->tasks_listed) << text;
    EXPECT_EQ(fast->modes, plain->modes) << text;
}

TEST(KnownIds, OnePassGivesWhatTheParsedTreeGives)
{
    Generator generator(3);
    for (int i = 0; i < 3000; ++i)
        ASSERT_NO_FATAL_FAILURE(expect_same(generator.catalogue()));
}

TEST(KnownIds, TheBuiltInCatalogueReadsAsItsTree)
{
    ASSERT_NO_FATAL_FAILURE(expect_same(quest_logs::built_in_catalogue()));
    // A second read, from what was kept, is the first.
    auto again = quest_logs::known_ids(quest_logs::built_in_catalogue());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->tasks_listed);
    EXPECT_FALSE(again->modes[0].empty());
}

}
