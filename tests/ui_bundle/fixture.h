#pragma once

#include "signing/minisign.h"
#include "support/temp_folder.h"
#include "writer.h"

#include <filesystem>
#include <string>
#include <vector>

namespace test_ui {

using Folder = test_support::TempFolder;
using test_support::write_file;

// A file that cannot be read reads as empty.
inline std::string read_file(const std::filesystem::path& path)
{
    return test_support::read_file(path).value_or(std::string());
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
