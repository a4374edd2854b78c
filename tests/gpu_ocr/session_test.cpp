#include "gpu_ocr/gpu_ocr.h"
#include "gpu_ocr/internal.h"
#include "temp_folder.h"
#include "text_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

using namespace gpu_ocr_test;

namespace {

// Every process of this program prepares the runtime under its own data folder.
class DataFolder : public testing::Environment {
public:
    void SetUp() override { ::setenv("XDG_DATA_HOME", m_folder.path().c_str(), 1); }
    static const std::filesystem::path& path() { return instance().m_folder.path(); }
    static DataFolder& instance()
    {
        static DataFolder* folder = static_cast<DataFolder*>(testing::AddGlobalTestEnvironment(new DataFolder));
        return *folder;
    }

private:
    TempFolder m_folder;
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
    const auto& labels = session.labels();
    ASSERT_EQ(labels.size(), 97u);
    EXPECT_EQ(labels[0], "");
    EXPECT_EQ(labels[1], "0");
    EXPECT_EQ(labels[10], "9");
    EXPECT_EQ(labels[18], "A");
    EXPECT_EQ(labels[79], "~");
    EXPECT_EQ(labels[80], "!");
    EXPECT_EQ(labels[94], "/");
    EXPECT_EQ(labels[95], " ");
    EXPECT_EQ(labels[96], " ");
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
    const std::vector<std::string> texts = {"EXFIL 03: Railroad to Port", "ZB-1013", "0:19:14"};
    auto session = open_session();
    for (unsigned size : {18u, 24u, 32u}) {
        std::vector<Row> rows;
        Image image = render_rows(texts, size, rows);
        ASSERT_EQ(rows.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const Row& row = rows[i];
            auto read = gpu_ocr::detail::read_crop(session, image.bgra, image.width, row.x, row.y, row.width,
                                                   row.height);
            ASSERT_TRUE(read.has_value()) << read.error();
            std::cout << "size " << size << " \"" << read->text << "\" confidence " << read->confidence << "\n";
            EXPECT_EQ(read->text, texts[i]) << "at " << size << " px";
            auto text = gpu_ocr::recognize(session, image.bgra, image.width, row.x, row.y, row.width, row.height,
                                           0.75F);
            ASSERT_TRUE(text.has_value()) << text.error();
            EXPECT_EQ(*text, texts[i]);
        }
    }
}
