#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>

namespace base {

Result<std::vector<std::uint8_t>> inflate_gzip(std::span<const std::uint8_t> compressed, std::size_t limit)
{
    z_stream stream {};
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected(std::string(stream.msg ? stream.msg : "inflate could not start"));
    std::vector<std::uint8_t> out;
    if (compressed.size() >= 18) {
        // The trailer's size field, a hint only (it is the size modulo 4 GiB).
        std::size_t n = compressed.size();
        std::uint32_t hint = compressed[n - 4] | (compressed[n - 3] << 8) | (compressed[n - 2] << 16)
            | (static_cast<std::uint32_t>(compressed[n - 1]) << 24);
        out.reserve(std::min<std::size_t>({ hint, std::size_t { 1 } << 28, limit }));
    }
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::array<std::uint8_t, 1 << 16> chunk {};
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            std::string message = stream.msg ? stream.msg
                : result == Z_BUF_ERROR      ? "unexpected end of compressed data"
                                             : zError(result);
            inflateEnd(&stream);
            return std::unexpected(message);
        }
        std::size_t produced = chunk.size() - stream.avail_out;
        if (produced > limit - out.size()) {
            inflateEnd(&stream);
            return std::unexpected(std::string("inflated data exceeds ") + std::to_string(limit) + " bytes");
        }
        out.insert(out.end(), chunk.data(), chunk.data() + produced);
    }
    inflateEnd(&stream);
    return out;
}

struct GzipStream::Stream {
    z_stream z {};
    bool ready = false;
};

GzipStream::GzipStream()
    : m_stream(std::make_unique<Stream>())
{
    m_stream->ready = inflateInit2(&m_stream->z, 16 + MAX_WBITS) == Z_OK;
    m_failed = !m_stream->ready;
}

GzipStream::~GzipStream()
{
    if (m_stream->ready)
        inflateEnd(&m_stream->z);
}

bool GzipStream::feed(std::string_view bytes, std::string& out, std::size_t limit)
{
    if (m_failed)
        return false;
    if (m_finished) {
        m_failed = !bytes.empty();
        return !m_failed;
    }
    auto& z = m_stream->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::array<char, 1 << 16> chunk;
    while (z.avail_in > 0 && out.size() <= limit) {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = static_cast<uInt>(chunk.size());
        int result = inflate(&z, Z_NO_FLUSH);
        out.append(chunk.data(), chunk.size() - z.avail_out);
        if (result == Z_STREAM_END) {
            m_finished = true;
            m_failed = z.avail_in > 0;
            return !m_failed;
        }
        if (result != Z_OK) {
            m_failed = true;
            return false;
        }
    }
    return true;
}

}
