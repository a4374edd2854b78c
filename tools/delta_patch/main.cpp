// make_delta_patch <base> <target> <patch>: writes the patch that rebuilds <target> from <base> and
// prints its manifest figures (digests and sizes) as JSON.

#include "delta_patch/writer.h"

#include "signing/sha256.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace {

bool read(const char* path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: make_delta_patch <base> <target> <patch>\n";
        return 2;
    }
    std::string base;
    std::string target;
    if (!read(argv[1], base) || !read(argv[2], target)) {
        std::cerr << "make_delta_patch: cannot read the inputs\n";
        return 1;
    }
    std::string patch = delta_patch::make_patch(base, target);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(patch.data(), static_cast<std::streamsize>(patch.size()));
    out.close();
    if (!out) {
        std::cerr << "make_delta_patch: cannot write " << argv[3] << "\n";
        return 1;
    }
    std::cout << "{\"algorithm\":\"tbk-cdc-gzip-v1\",\"baseSha256\":\"" << signing::sha256_hex(base)
              << "\",\"sha256\":\"" << signing::sha256_hex(patch) << "\",\"size\":" << patch.size()
              << ",\"targetSha256\":\"" << signing::sha256_hex(target) << "\",\"targetSize\":" << target.size()
              << "}\n";
    return 0;
}
