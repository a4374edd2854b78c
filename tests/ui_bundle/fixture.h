#pragma once

#include "signing/minisign.h"
#include "writer.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace test_ui {

// A temporary program folder that removes itself.
class Folder {
public:
    Folder()
    {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path()
            / ("tb-ui-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<ui_pack::PackSource> fixture_sources()
{
    return ui_pack::read_source(std::filesystem::path(TB_SOURCE_DIR) / "tests/fixtures/ui").value();
}

// A program folder with a stand-in program file, packs, description and signature.
struct ProgramSet {
    Folder folder;
    signing::SecretKey key = signing::generate_key_pair().value();
    std::filesystem::path program = folder / "tollenbrook";

    ProgramSet() { write_file(program, "a stand-in for the program file\n"); }

    std::string public_key() const;
    ui_pack::Options options(std::string mutation = {}) const
    {
        ui_pack::Options options;
        options.out = folder.path();
        options.program = program;
        options.version = "0.10.129";
        options.key = key;
        options.mutation = std::move(mutation);
        return options;
    }
};

}
