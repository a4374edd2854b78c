#pragma once

// The writing side of "TBKDP01" delta patches: the program only reads them, releases are made by
// this tool (and hostile patches for tests by its raw operations).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace delta_patch {

struct Op {
    enum class Kind { copy, literal, end, code };
    Kind kind = Kind::end;
    std::uint64_t offset = 0; // copy
    std::uint32_t length = 0; // copy; for a literal its data's size unless `length_override`
    std::string data; // literal
    bool length_override = false; // write `length` as the literal's length whatever `data` holds
    std::uint8_t code = 0; // a bare operation code (code)
};

struct Header {
    std::string magic = std::string("TBKDP01\n", 8);
    std::string base_sha256; // raw 32 bytes
    std::string target_sha256; // raw 32 bytes
    std::uint64_t target_size = 0;
};

// The decompressed content: header, then the operations as given (no END is added).
std::string encode(const Header& header, const std::vector<Op>& ops);

// One gzip member holding `content`.
std::string gzip(std::string_view content);

// SHA-256 as raw bytes.
std::string sha256_raw(std::string_view bytes);

// Operations that rebuild `target` from `base` (copies of matching blocks, literals between them),
// ending with END.
std::vector<Op> diff(std::string_view base, std::string_view target);

// A whole patch from `base` to `target`.
std::string make_patch(std::string_view base, std::string_view target);

}
