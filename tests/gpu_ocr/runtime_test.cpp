#include "gpu_ocr/gpu_ocr.h"
#include "gpu_ocr/internal.h"
#include "support/bytes.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>

using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
namespace fs = std::filesystem;

extern char** environ;

namespace {

using test_support::bytes;

// Inode and modification time of each file: a rewrite through a temporary file and a rename
// always gives a new inode.
struct Stamp {
    ino_t inode;
    timespec modified;
    bool operator==(const Stamp& o) const
    {
        return inode == o.inode && modified.tv_sec == o.modified.tv_sec
            && modified.tv_nsec == o.modified.tv_nsec;
    }
};

std::map<std::string, Stamp> stamps(const fs::path& folder)
{
    std::map<std::string, Stamp> result;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat info { };
        ::stat(entry.path().c_str(), &info);
        result[entry.path().filename().string()] = { info.st_ino, info.st_mtim };
    }
    return result;
}

fs::path only_version_folder(const fs::path& local)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(local / "ocr-runtime"))
        found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
}

}

TEST(FileMatches, HoldsOnlyForAReadableFileWithTheSameBytes)
{
    TempFolder folder;
    auto content = bytes("library bytes");
    write_file(folder.path() / "same", "library bytes");
    write_file(folder.path() / "other", "library byteZ");
    write_file(folder.path() / "empty", "");
    EXPECT_TRUE(gpu_ocr::file_matches(folder.path() / "same", content));
    EXPECT_FALSE(gpu_ocr::file_matches(folder.path() / "other", content));
    EXPECT_FALSE(gpu_ocr::file_matches(folder.path() / "empty", content));
    EXPECT_FALSE(gpu_ocr::file_matches(folder.path() / "missing", content));

    // A huge file differs without being read whole (sparse: nothing of it is on the disk).
    write_file(folder.path() / "huge", "library bytes");
    fs::resize_file(folder.path() / "huge", 512 * test_support::MiB);
    test_support::PeakMemory window;
    EXPECT_FALSE(gpu_ocr::file_matches(folder.path() / "huge", content));
    EXPECT_LE(window.peak(), test_support::MiB);
}

TEST(WriteVerified, WritesMissingKeepsIntactAndReplacesDamagedFiles)
{
    TempFolder folder;
    auto content = bytes("the built-in content");

    auto written = gpu_ocr::write_verified(folder.path(), "file.bin", content);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, folder.path() / "file.bin");
    EXPECT_TRUE(gpu_ocr::file_matches(*written, content));

    auto before = stamps(folder.path());
    ASSERT_TRUE(gpu_ocr::write_verified(folder.path(), "file.bin", content).has_value());
    EXPECT_EQ(stamps(folder.path()), before) << "an intact file is not rewritten";

    write_file(folder.path() / "file.bin", "the built-in");
    ASSERT_TRUE(gpu_ocr::write_verified(folder.path(), "file.bin", content).has_value());
    EXPECT_TRUE(gpu_ocr::file_matches(folder.path() / "file.bin", content));
    auto after = stamps(folder.path());
    ASSERT_EQ(after.size(), 1u) << "no temporary file is left behind";
    EXPECT_NE(after["file.bin"].inode, before["file.bin"].inode) << "replaced through a rename";
}

TEST(WriteVerified, FailsWhenTheTargetCannotBeReplacedAndStillDiffers)
{
    TempFolder folder;
    // A non-empty folder in the target's place, too long a name to be moved aside: the rename
    // fails and the re-check cannot read it.
    const std::string name(213, 'o');
    fs::create_directories(folder.path() / name / "inside");
    auto result = gpu_ocr::write_verified(folder.path(), name, bytes("content"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "OCR runtime could not be prepared");
    EXPECT_EQ(stamps(folder.path()).size(), 1u) << "the temporary file is deleted";
}

TEST(WriteVerified, ReportsTheFileSystemErrorWhenTheFolderIsMissing)
{
    TempFolder folder;
    auto result = gpu_ocr::write_verified(folder.path() / "absent", "file.bin", bytes("content"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().ends_with(": No such file or directory")) << result.error();
}

TEST(InstallRuntime, CleanProfileGetsTheVersionFolderWithEveryFile)
{
    TempFolder home;
    auto local = home.path() / "not" / "yet" / "there";
    auto library = gpu_ocr::install_runtime(local);
    ASSERT_TRUE(library.has_value()) << library.error();

    auto version = only_version_folder(local);
    EXPECT_EQ(library->parent_path(), version);
    std::string name = version.filename().string();
    EXPECT_EQ(name.size(), 20u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto files = stamps(version);
    ASSERT_EQ(files.size(), gpu_ocr::runtime_file_names().size());
    for (const auto& file : gpu_ocr::runtime_file_names())
        EXPECT_TRUE(files.contains(file)) << file;
    auto license = read_file(version / "ONNXRuntime-LICENSE");
    ASSERT_TRUE(license.has_value());
    EXPECT_NE(std::string(license->begin(), license->end()).find("MIT License"), std::string::npos);
    auto model_license = read_file(version / "RapidOCR-LICENSE");
    ASSERT_TRUE(model_license.has_value());
    EXPECT_NE(
        std::string(model_license->begin(), model_license->end()).find("Apache License"), std::string::npos);
    // The library itself is the real ELF shared object.
    auto elf = read_file(*library);
    ASSERT_TRUE(elf.has_value());
    ASSERT_GT(elf->size(), 1'000'000u);
    EXPECT_EQ(std::string(elf->begin(), elf->begin() + 4),
        "\x7f"
        "ELF");
}

TEST(InstallRuntime, SecondStartWithAnIntactFolderWritesNothing)
{
    TempFolder home;
    ASSERT_TRUE(gpu_ocr::install_runtime(home.path()).has_value());
    auto version = only_version_folder(home.path());
    auto before = stamps(version);
    ASSERT_TRUE(gpu_ocr::install_runtime(home.path()).has_value());
    EXPECT_EQ(stamps(version), before);
}

TEST(InstallRuntime, DamagedLibraryIsReplacedAndOtherFilesAreLeftAlone)
{
    TempFolder home;
    auto library = gpu_ocr::install_runtime(home.path());
    ASSERT_TRUE(library.has_value()) << library.error();
    auto good = read_file(*library);
    ASSERT_TRUE(good.has_value());
    auto version = library->parent_path();
    fs::resize_file(*library, good->size() / 3);
    auto before = stamps(version);

    ASSERT_TRUE(gpu_ocr::install_runtime(home.path()).has_value());
    auto after = stamps(version);
    EXPECT_EQ(after.size(), before.size()) << "no temporary file is left behind";
    std::string library_name = library->filename().string();
    EXPECT_NE(after[library_name].inode, before[library_name].inode);
    EXPECT_TRUE(gpu_ocr::file_matches(*library, bytes(*good)));
    for (const auto& [name, stamp] : before) {
        if (name != library_name) {
            EXPECT_EQ(after[name], stamp) << name;
        }
    }
}

TEST(InstallRuntime, FoldersOfOtherVersionsAreLeftUntouched)
{
    TempFolder home;
    fs::create_directories(home.path() / "ocr-runtime" / "0123456789abcdef0123");
    write_file(home.path() / "ocr-runtime" / "0123456789abcdef0123" / "libonnxruntime.so.1", "older");
    ASSERT_TRUE(gpu_ocr::install_runtime(home.path()).has_value());
    auto older = read_file(home.path() / "ocr-runtime" / "0123456789abcdef0123" / "libonnxruntime.so.1");
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ(*older, "older");
}

// Runs in a child process started by the test below, whose environment has no data folder, so
// that the once-per-process preparation meets that condition first.
TEST(PrepareRuntimeChild, AnswersTheSameFailureOnEveryRequest)
{
    if (!std::getenv("TB_GPU_OCR_CHILD"))
        GTEST_SKIP() << "only run as the child of PrepareRuntime.FailsWithoutALocalDataFolder";
    auto first = gpu_ocr::session();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "Local application folder unavailable");
    auto second = gpu_ocr::session();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Local application folder unavailable");
    auto prepared = gpu_ocr::prepare_runtime();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), "Local application folder unavailable");
}

TEST(PrepareRuntime, FailsWithoutALocalDataFolder)
{
    TempFolder work;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PrepareRuntimeChild.*";
    std::vector<std::string> environment = { "TB_GPU_OCR_CHILD=1", "TMPDIR=" + work.path().string() };
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("TMPDIR="))
            continue;
        environment.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = { self.data(), filter.data(), nullptr };
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
    EXPECT_TRUE(fs::is_empty(work.path())) << "nothing is written without a data folder";
}

TEST(LoadRuntime, RefusesLibrariesThatAreNotOnnxRuntime122)
{
    TempFolder folder;
    write_file(folder.path() / "not-a-library.so", "text, not ELF");
    struct Case {
        const char* why;
        fs::path path;
        std::string error_part;
    };
    for (const Case& c : {
             Case {
                 "another version", TB_FAKE_RUNTIME_OLD, "ONNX Runtime 1.21.0 found where 1.22 is required" },
             Case { "no API table of version 22", TB_FAKE_RUNTIME_NO_API,
                 "ONNX Runtime 1.22.0 does not offer API version 22" },
             Case { "missing file", folder.path() / "absent.so", "No such file or directory" },
             Case { "not a shared object", folder.path() / "not-a-library.so", "not-a-library.so" },
         }) {
        auto loaded = gpu_ocr::load_runtime(c.path);
        ASSERT_FALSE(loaded.has_value()) << c.why;
        EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << c.why << ": " << loaded.error();
    }
}

// The library is loaded through the descriptor its content was checked on: another content is
// refused before anything is loaded; the right one loads (and then fails the version check here).
TEST(LoadRuntime, LoadsOnlyTheContentThatWasWritten)
{
    auto content = read_file(TB_FAKE_RUNTIME_OLD);
    ASSERT_TRUE(content.has_value());
    std::array<std::uint8_t, 32> digest {};
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(content->data(), content->size(), digest.data(), &length, EVP_sha256(), nullptr), 1);

    auto other = digest;
    other[0] ^= 1;
    auto refused = gpu_ocr::load_runtime(TB_FAKE_RUNTIME_OLD, other);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("the library is not the one expected"), std::string::npos)
        << refused.error();

    auto loaded = gpu_ocr::load_runtime(TB_FAKE_RUNTIME_OLD, digest);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find("ONNX Runtime 1.21.0 found where 1.22 is required"), std::string::npos)
        << loaded.error();
}
