// Any bytes as a delta patch ("TBKDP01") over a fixed installer. The first byte picks the form:
//   odd: the rest is the compressed patch as downloaded;
//   even: the rest is the patch's operations behind a header that names the base, with the target
//         digest (32 bytes) and a target size (2 bytes, little end first) taken from the input, then
//         compressed, so that the operations themselves are reached.
// The manifest entry always agrees with the patch; the rebuild fails or gives the target's size.

#include "update_delta/update_delta.h"

#include "fuzz_check.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using fuzz::check;

namespace {

const std::string& base_installer()
{
    static const std::string bytes = [] {
        std::string text(4096, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>((i * 31) ^ (i >> 3));
        return text;
    }();
    return bytes;
}

std::string gzip(std::string_view plain)
{
    z_stream stream {};
    check(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    check(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string& base = base_installer();

    update_delta::Delta entry;
    entry.algorithm = std::string(update_delta::kDeltaAlgorithm);
    entry.baseSha256 = update_delta::sha256_hex(base);
    std::string patch;
    if (data[0] & 1) {
        patch = std::string(input);
    } else {
        std::string digest(input.substr(0, 32));
        digest.resize(32, '\0');
        input.remove_prefix(std::min<std::size_t>(input.size(), 32));
        std::uint64_t target_size = 0;
        if (input.size() >= 2)
            target_size = static_cast<std::uint8_t>(input[0])
                | static_cast<std::uint64_t>(static_cast<std::uint8_t>(input[1])) << 8;
        input.remove_prefix(std::min<std::size_t>(input.size(), 2));

        std::string plain = "TBKDP01\n";
        std::string base_digest = update_delta::sha256_hex(base);
        for (std::size_t i = 0; i < 32; ++i)
            plain.push_back(static_cast<char>(std::stoi(base_digest.substr(2 * i, 2), nullptr, 16)));
        plain += digest;
        for (int i = 0; i < 8; ++i)
            plain.push_back(static_cast<char>(target_size >> (8 * i)));
        plain += input;
        patch = gzip(plain);
        entry.targetSha256 = update_delta::to_hex(digest);
        entry.targetSize = target_size;
    }
    entry.size = patch.size();
    entry.sha256 = update_delta::sha256_hex(patch);

    update_delta::Offer offer;
    offer.version = "0.10.130";
    auto rebuilt = update_delta::apply(offer, base, patch, entry);
    if (rebuilt)
        check(rebuilt->size() == entry.targetSize);
    return 0;
}
