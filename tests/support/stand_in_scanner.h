#pragma once

// The item scanner as the scan end-to-end tests run it in process: a painted game frame in place
// of the capture, no input hooks, and the stand-in scan engine (a real child process) built beside
// the program.

#include "scanner/scanner.h"
#include "scanner_worker/scanner_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace test_support {

inline constexpr std::size_t kScanFrameWidth = 400;
inline constexpr std::size_t kScanFrameHeight = 300;
inline const platform::WindowHandle kScanGameWindow { 77 };

// A grey game frame with the stand-in engine's colour of the M4A1 (d03030) under the cursor.
inline std::vector<std::uint8_t> scan_game_frame()
{
    std::vector<std::uint8_t> pixels(kScanFrameWidth * kScanFrameHeight * 4);
    for (std::size_t y = 0; y < kScanFrameHeight; ++y) {
        for (std::size_t x = 0; x < kScanFrameWidth; ++x) {
            bool item = x >= 180 && x < 220 && y >= 130 && y < 170;
            auto* pixel = &pixels[(y * kScanFrameWidth + x) * 4];
            pixel[0] = item ? 0x30 : 0x50;
            pixel[1] = item ? 0x30 : 0x50;
            pixel[2] = item ? 0xd0 : 0x50;
            pixel[3] = 0xff;
        }
    }
    return pixels;
}

// Points `engine` at the stand-in engine with a cache under `home`; a missing engine fails the test.
inline void configure_stand_in_engine(scanner_worker::Host& engine, const std::filesystem::path& home)
{
    std::filesystem::path folder = std::filesystem::path(TB_BINARY_DIR) / "src" / "main" / "scanner-engine";
    ASSERT_TRUE(std::filesystem::exists(folder / scanner_worker::kExecutableName)) << folder;
    std::filesystem::create_directories(home / "engine-cache");
    engine.configure(scanner_worker::Paths { folder, home / "engine-cache" });
}

// Services whose capture answers the painted frame with the cursor on the item and whose scans go
// to `engine`, which must outlive them.
inline scanner::Services stand_in_scanner_services(scanner_worker::Host& engine)
{
    scanner::Services services;
    services.feature_enabled = [](std::string_view) { return true; };
    services.events = [] { return std::vector<scanner_input::Event> {}; };
    services.start_input = []() -> Result<void> { return {}; };
    services.capture_delay = std::chrono::milliseconds(0);
    services.capture = [](const shell::AppHandle&, std::string method,
                           std::optional<platform::Point>) -> Result<scanner::Frame> {
        scanner::Frame frame;
        frame.pixels = scan_game_frame();
        frame.width = kScanFrameWidth;
        frame.height = kScanFrameHeight;
        frame.rect = { 0, 0, static_cast<std::int32_t>(kScanFrameWidth),
            static_cast<std::int32_t>(kScanFrameHeight) };
        frame.window = kScanGameWindow;
        frame.cursor = { 200, 150 };
        frame.mode = "regular";
        frame.method = std::move(method);
        return frame;
    };
    services.scan = [&engine](std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                        std::array<std::size_t, 2> cursor, std::string_view kind, std::uint32_t icon_extent,
                        bool rotate, bool cache, const scanner_worker::Wanted& wanted) {
        return engine.scan(pixels, width, height, cursor, kind, icon_extent, rotate, cache, wanted);
    };
    return services;
}

}
