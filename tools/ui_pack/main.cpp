// ui_pack: writes the two UI packs, "ui-runtime.json" and its signature from a front-end folder.
//
//   ui_pack keygen SECRET-KEY PUBLIC-KEY
//   ui_pack build --source DIR --out DIR --program FILE --version VERSION --key SECRET-KEY
//                 [--legacy] [--no-sign] [--mutate NAME] [--asset NAME]
//   ui_pack mutations
//
// The source folder holds "interface/" and "data/", one per pack. Keys are minisign files;
// only unencrypted secret keys are read ("minisign -G -W" writes them too).

#include "writer.h"

#include "base/file.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace {

int usage()
{
    std::cerr
        << "usage: ui_pack keygen SECRET PUBLIC | build --source DIR --out DIR --program FILE --version V "
           "--key SECRET [--legacy] [--no-sign] [--mutate NAME] [--asset NAME] | mutations\n";
    return 2;
}

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    if (command == "mutations") {
        for (const auto& mutation : ui_pack::mutations())
            std::cout << mutation.name << '\t' << mutation.breaks << '\n';
        return 0;
    }
    if (command == "keygen") {
        if (argc != 4)
            return usage();
        auto key = signing::generate_key_pair();
        if (!key) {
            std::cerr << "ui_pack: " << key.error() << '\n';
            return 1;
        }
        if (!write_text(argv[2], signing::secret_key_file(*key))
            || !write_text(argv[3], signing::public_key_file(*key))) {
            std::cerr << "ui_pack: cannot write the key files\n";
            return 1;
        }
        return 0;
    }
    if (command != "build")
        return usage();
    std::map<std::string, std::string> values;
    bool legacy = false, no_sign = false;
    for (int i = 2; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--legacy")
            legacy = true;
        else if (flag == "--no-sign")
            no_sign = true;
        else if (flag.starts_with("--") && i + 1 < argc)
            values[flag.substr(2)] = argv[++i];
        else
            return usage();
    }
    for (const char* required : { "source", "out", "program", "version" })
        if (!values.contains(required))
            return usage();
    ui_pack::Options options;
    options.out = values["out"];
    options.program = values["program"];
    options.version = values["version"];
    options.kind = legacy ? signing::SignatureKind::Legacy : signing::SignatureKind::Prehashed;
    options.sign = !no_sign;
    options.mutation = values["mutate"];
    options.target_asset = values["asset"];
    if (options.sign) {
        if (!values.contains("key"))
            return usage();
        auto text = base::read_file(values["key"]);
        if (!text) {
            std::cerr << "ui_pack: " << values["key"] << ": " << text.error().message << '\n';
            return 1;
        }
        auto key = signing::parse_secret_key(*text);
        if (!key) {
            std::cerr << "ui_pack: " << values["key"] << ": " << key.error() << '\n';
            return 1;
        }
        options.key = *key;
    }
    auto sources = ui_pack::read_source(values["source"]);
    if (!sources) {
        std::cerr << "ui_pack: " << sources.error() << '\n';
        return 1;
    }
    if (auto written = ui_pack::write(*sources, options); !written) {
        std::cerr << "ui_pack: " << written.error() << '\n';
        return 1;
    }
    return 0;
}
