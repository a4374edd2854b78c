#include "dictionary_rule.h"
#include "gpu_ocr/gpu_ocr.h"
#include "gpu_ocr/internal.h"
#include "support/temp_folder.h"
#include "text_rows.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

using namespace gpu_ocr_test;
using test_support::TempFolder;

namespace {

// Every process of this program prepares the runtime under its own data folder.
class DataFolder : public testing::Environment {
public:
    void SetUp() override
    {
        // The child process of the preparation test runs without any data folder.
        if (std::getenv("TB_GPU_OCR_CHILD"))
            return;
        m_folder.emplace();
        ::setenv("XDG_DATA_HOME", m_folder->path().c_str(), 1);
    }
    static const std::filesystem::path& path() { return instance().m_folder->path(); }
    static DataFolder& instance()
    {
        static DataFolder* folder
            = static_cast<DataFolder*>(testing::AddGlobalTestEnvironment(new DataFolder));
        return *folder;
    }

private:
    std::optional<TempFolder> m_folder;
};

[[maybe_unused]] const DataFolder& g_data_folder = DataFolder::instance();

gpu_ocr::OcrSession open_session()
{
    auto session = gpu_ocr::session();
    if (!session) {
        ADD_FAILURE() << "session: " << session.error();
        std::abort();
    }
    return std::move(*session);
}

}

TEST(OcrSession, BuildsOnTheCpuWithTheDictionaryClassTable)
{
    auto session = open_session();
    EXPECT_EQ(gpu_ocr::backend(), "CPU");
    EXPECT_EQ(session.labels(), rule_labels());
}

TEST(OcrSession, PreparationFillsTheVersionFolderUnderTheLocalDataFolder)
{
    ASSERT_TRUE(gpu_ocr::prepare_runtime().has_value());
    auto runtime_folder = DataFolder::path() / "local.tollenbrook.desktop" / "ocr-runtime";
    std::vector<std::filesystem::path> versions;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_folder))
        versions.push_back(entry.path());
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].filename().string().size(), 20u);
    for (const auto& name : gpu_ocr::runtime_file_names())
        EXPECT_TRUE(std::filesystem::is_regular_file(versions[0] / name)) << name;
}

TEST(OcrSession, ReadsRenderedRowsExactly)
{
    const std::vector<std::string> texts = { "EXFIL 03: Railroad to Port", "ZB-1013", "0:19:14" };
    auto session = open_session();
    for (unsigned size : { 18u, 24u, 32u }) {
        std::vector<Row> rows;
        Image image = render_rows(texts, size, rows);
        ASSERT_EQ(rows.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const Row& row = rows[i];
            auto read = gpu_ocr::detail::read_crop(
                session, image.bgra, image.width, { row.x, row.y, row.width, row.height });
            ASSERT_TRUE(read.has_value()) << read.error();
            std::cout << "size " << size << " \"" << read->text << "\" confidence " << read->confidence
                      << "\n";
            EXPECT_EQ(read->text, texts[i]) << "at " << size << " px";
            auto text = gpu_ocr::recognize(
                session, image.bgra, image.width, { row.x, row.y, row.width, row.height }, 0.75F);
            ASSERT_TRUE(text.has_value()) << text.error();
            EXPECT_EQ(*text, texts[i]);
        }
    }
}

TEST(OcrSession, RefusesCropsOutsideTheImage)
{
    auto session = open_session();
    std::vector<std::uint8_t> image(20 * 10 * 4, 0);
    for (auto [x, y, w, h] :
        { std::array<std::uint32_t, 4> { 0, 0, 0, 10 }, { 15, 0, 6, 10 }, { 0, 5, 20, 6 } }) {
        auto read = gpu_ocr::recognize(session, image, 20, { x, y, w, h }, 0.75F);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), "Invalid OCR crop");
    }
    auto blank = gpu_ocr::recognize(session, image, 20, { 0, 0, 20, 10 }, 0.75F);
    ASSERT_TRUE(blank.has_value()) << blank.error();
    EXPECT_EQ(*blank, "") << "an empty picture reads as no text, not an error";
}

TEST(OcrSession, ProfilingWritesAFileNamedByThePrefix)
{
    TempFolder folder;
    auto prefix = (folder.path() / "ocr-profile").string();
    auto session = [&] {
        test_support::ScopedEnvironment profile("HARROWMERE_GPU_PROFILE", prefix);
        return gpu_ocr::session();
    }();
    ASSERT_TRUE(session.has_value()) << session.error();
    std::vector<Row> rows;
    Image image = render_rows({ "ZB-1013" }, 24, rows);
    ASSERT_TRUE(gpu_ocr::recognize(
        *session, image.bgra, image.width, { rows[0].x, rows[0].y, rows[0].width, rows[0].height }, 0.75F)
                    .has_value());
    auto name = gpu_ocr::end_profiling(*session);
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_TRUE(name->starts_with(prefix)) << *name;
    EXPECT_TRUE(std::filesystem::is_regular_file(*name));
}

TEST(OcrSession, SessionsAreIndependentAndOutliveMoves)
{
    auto first = open_session();
    auto second = open_session();
    std::vector<Row> rows;
    Image image = render_rows({ "0:19:14" }, 24, rows);
    gpu_ocr::OcrSession moved = std::move(first);
    for (auto* session : { &moved, &second }) {
        auto text = gpu_ocr::recognize(*session, image.bgra, image.width,
            { rows[0].x, rows[0].y, rows[0].width, rows[0].height }, 0.75F);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, "0:19:14");
    }
    second = std::move(moved);
    auto again = gpu_ocr::recognize(
        second, image.bgra, image.width, { rows[0].x, rows[0].y, rows[0].width, rows[0].height }, 0.75F);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, "0:19:14");
}

TEST(OcrSession, TwoThreadsBuildAndUseTheirOwnSessionsAtTheSameTime)
{
    // Both may be the first to ask, so the preparation is shared and runs once.
    std::vector<Row> rows;
    Image image = render_rows({ "EXFIL 03: Railroad to Port", "ZB-1013" }, 24, rows);
    std::string read[2];
    std::string failure[2];
    auto work = [&](int i) {
        auto session = gpu_ocr::session();
        if (!session) {
            failure[i] = session.error();
            return;
        }
        const Row& row = rows[static_cast<std::size_t>(i)];
        for (int pass = 0; pass < 3; ++pass) {
            auto text = gpu_ocr::recognize(
                *session, image.bgra, image.width, { row.x, row.y, row.width, row.height }, 0.75F);
            if (!text) {
                failure[i] = text.error();
                return;
            }
            read[i] = *text;
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    EXPECT_EQ(failure[0], "");
    EXPECT_EQ(failure[1], "");
    EXPECT_EQ(read[0], "EXFIL 03: Railroad to Port");
    EXPECT_EQ(read[1], "ZB-1013");
}

TEST(OcrSession, ClosingWaitsForTheReadingInsideAndRefusesEveryLaterCall)
{
    std::vector<Row> rows;
    Image image
        = render_rows({ "EXFIL 03: Railroad to Port, Smuggler's Boat, ZB-1013, Old Gas Station" }, 24, rows);
    const Row& row = rows[0];
    std::atomic<bool> started { false };
    std::string last_error;
    int read = 0;
    std::thread reader([&] {
        auto session = gpu_ocr::session();
        if (!session) {
            last_error = session.error();
            started = true;
            return;
        }
        started = true;
        // Reads until the runtime refuses; bounded so that a runtime that never closes ends too.
        for (int pass = 0; pass < 2000; ++pass) {
            auto text = gpu_ocr::recognize(
                *session, image.bgra, image.width, { row.x, row.y, row.width, row.height }, 0.0F);
            if (!text) {
                last_error = text.error();
                return;
            }
            ++read;
        }
    });
    // Closes while a reading is inside the runtime.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!started || gpu_ocr::detail::calls_inside() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(gpu_ocr::detail::calls_inside(), 1);
    gpu_ocr::close_runtime(std::chrono::seconds(60));
    EXPECT_EQ(gpu_ocr::detail::calls_inside(), 0);
    reader.join();
    EXPECT_EQ(last_error, "OCR runtime is closed");
    EXPECT_GE(read, 1);
    auto refused = gpu_ocr::session();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "OCR runtime is closed");
}
