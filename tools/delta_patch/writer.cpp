#include "delta_patch/writer.h"

#include "base/sha256.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace delta_patch {

namespace {

    constexpr std::size_t kBlock = 2048;
    constexpr std::uint64_t kPrime = 1099511628211ull;

    void put_le(std::string& out, std::uint64_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }

    std::uint64_t power_of_prime(std::size_t exponent)
    {
        std::uint64_t result = 1;
        for (std::size_t i = 0; i < exponent; ++i)
            result *= kPrime;
        return result;
    }

    // Polynomial hash of one block, the same one the rolling scan keeps.
    std::uint64_t block_hash(const unsigned char* data)
    {
        std::uint64_t hash = 0;
        for (std::size_t i = 0; i < kBlock; ++i)
            hash = hash * kPrime + data[i];
        return hash;
    }

    void flush_literal(std::vector<Op>& ops, std::string_view target, std::size_t from, std::size_t to)
    {
        while (from < to) {
            std::size_t length = std::min<std::size_t>(to - from, 1u << 30);
            Op op;
            op.kind = Op::Kind::literal;
            op.data = std::string(target.substr(from, length));
            ops.push_back(std::move(op));
            from += length;
        }
    }

}

std::string encode(const Header& header, const std::vector<Op>& ops)
{
    std::string out = header.magic;
    out += header.base_sha256;
    out += header.target_sha256;
    put_le(out, header.target_size, 8);
    for (auto const& op : ops) {
        switch (op.kind) {
        case Op::Kind::copy:
            out.push_back('\x00');
            put_le(out, op.offset, 8);
            put_le(out, op.length, 4);
            break;
        case Op::Kind::literal:
            out.push_back('\x01');
            put_le(out, op.length_override ? op.length : static_cast<std::uint32_t>(op.data.size()), 4);
            out += op.data;
            break;
        case Op::Kind::end:
            out.push_back('\xff');
            break;
        case Op::Kind::code:
            out.push_back(static_cast<char>(op.code));
            break;
        }
    }
    return out;
}

std::string gzip(std::string_view content)
{
    z_stream stream {};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate could not start");
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    return out;
}

std::string sha256_raw(std::string_view bytes)
{
    auto digest = base::sha256(bytes);
    return std::string(digest.begin(), digest.end());
}

std::vector<Op> diff(std::string_view base, std::string_view target)
{
    auto const* base_bytes = reinterpret_cast<const unsigned char*>(base.data());
    auto const* target_bytes = reinterpret_cast<const unsigned char*>(target.data());
    std::unordered_map<std::uint64_t, std::size_t> blocks;
    for (std::size_t offset = 0; offset + kBlock <= base.size(); offset += kBlock)
        blocks.emplace(block_hash(base_bytes + offset), offset);

    std::vector<Op> ops;
    std::size_t literal_from = 0;
    std::size_t position = 0;
    std::uint64_t const top = power_of_prime(kBlock - 1);
    std::uint64_t hash = target.size() >= kBlock ? block_hash(target_bytes) : 0;
    while (position + kBlock <= target.size()) {
        auto found = blocks.find(hash);
        if (found != blocks.end()
            && std::memcmp(base_bytes + found->second, target_bytes + position, kBlock) == 0) {
            std::size_t from = found->second;
            std::size_t length = kBlock;
            while (position + length < target.size() && from + length < base.size() && length < (1u << 30)
                && base[from + length] == target[position + length])
                ++length;
            flush_literal(ops, target, literal_from, position);
            Op copy;
            copy.kind = Op::Kind::copy;
            copy.offset = from;
            copy.length = static_cast<std::uint32_t>(length);
            ops.push_back(copy);
            position += length;
            literal_from = position;
            if (position + kBlock <= target.size())
                hash = block_hash(target_bytes + position);
            continue;
        }
        if (position + kBlock < target.size())
            hash = (hash - top * target_bytes[position]) * kPrime + target_bytes[position + kBlock];
        ++position;
    }
    flush_literal(ops, target, literal_from, target.size());
    ops.push_back(Op {});
    return ops;
}

std::string make_patch(std::string_view base, std::string_view target)
{
    Header header;
    header.base_sha256 = sha256_raw(base);
    header.target_sha256 = sha256_raw(target);
    header.target_size = target.size();
    return gzip(encode(header, diff(base, target)));
}

}
