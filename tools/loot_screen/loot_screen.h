#pragma once

// Draws synthetic end-of-raid inventory screenshots for tests and benchmarks of loot recognition:
// a dark screen with the header words, the gear panel's equipment slots, an inventory grid of
// item boxes with synthetic icons, short-name labels, stack counts and found-in-raid marks.

#include "raid_screen/raid_screen.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace loot_screen {

enum class MarkColour { None, Amber, White };

enum class ScreenKind {
    Stash, // "STASH" in the header, "GEAR" over the panel
    StashBack, // only "BACK" in the header
    RaidEnded, // "RAID ENDED" over the middle
    ScavTransfer, // "SCAV LOOT TRANSFER" over the middle
    Blank, // no words at all
};

struct GridItem {
    std::string id;
    std::string label;
    std::uint32_t column = 0;
    std::uint32_t row = 0;
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    MarkColour mark = MarkColour::Amber;
    // Drawn at the bottom right ("60", "60/60"); none for most items.
    std::optional<std::string> count;
};

// An equipment slot with its title above it and, optionally, an item in it.
struct SlotItem {
    std::string title; // as printed: "ON SLING", "BACKPACK" ...
    std::uint32_t columns = 5;
    std::uint32_t rows = 2;
    std::string id;
    std::string label;
    MarkColour mark = MarkColour::Amber;
};

struct Screen {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    ScreenKind kind = ScreenKind::Stash;
    std::vector<SlotItem> slots;
    std::vector<GridItem> items;
};

// The cell size the renderer draws at: the size nearest 64 per 1080 lines among those that the
// cell-size measurement tries.
std::uint32_t cell_size(std::uint32_t height);

raid_screen::Canvas render(const Screen& screen);

// One item the analysis should report for a fixture.
struct ExpectedItem {
    std::string id; // empty for an unidentified item
    std::uint32_t count = 1;
};

// A rendered screen together with what reading it should give and why.
struct Fixture {
    std::string name;
    std::string reason;
    Screen screen;
    // In the order the analysis lists them (by id).
    std::vector<ExpectedItem> items;
    double crop_right = 0.0;
    // The analysis's error key instead of items.
    std::string error;
};

// The standard screens at one resolution: a stash screen and a raid-end screen with their items,
// a stash screen with only a back word, a scav transfer screen and a screen without words.
std::vector<Fixture> fixtures(std::uint32_t width, std::uint32_t height);

}
