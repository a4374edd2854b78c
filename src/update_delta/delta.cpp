#include "base/result.h"
#include "update_delta/update_delta.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace update_delta {

namespace {

    constexpr std::string_view kMagic { "TBKDP01\n", 8 };
    constexpr std::uint64_t kSlack = 16 * 1024 * 1024;
    constexpr std::uint64_t kOperationBudget = 1'000'000;
    constexpr std::size_t kDirectPart = 16 * 1024 * 1024;
    constexpr std::string_view kStopped = "cancelled";

    // The decompressed patch as a byte stream that stops at a fixed number of bytes: reads past the
    // limit see the end of the stream, so a hostile patch cannot make unbounded work.
    class GzipReader {
    public:
        GzipReader(std::string_view compressed, std::uint64_t limit, std::stop_token stop)
            : m_left(limit)
            , m_stop(std::move(stop))
        {
            m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
            m_stream.avail_in = static_cast<uInt>(compressed.size());
            m_ready = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
        }
        GzipReader(const GzipReader&) = delete;
        GzipReader& operator=(const GzipReader&) = delete;
        ~GzipReader() { inflateEnd(&m_stream); }

        Result<void> read_exact(char* out, std::size_t count)
        {
            while (count > 0) {
                if (m_stop.stop_requested())
                    return std::unexpected(std::string(kStopped));
                if (m_position < m_length) {
                    auto take = std::min(count, m_length - m_position);
                    std::memcpy(out, m_buffer.data() + m_position, take);
                    m_position += take;
                    out += take;
                    count -= take;
                    continue;
                }
                // Large reads (literal data) go straight into the output.
                // In parts, so that a stop is seen while a large literal is inflated.
                bool direct = count >= m_buffer.size();
                auto produced = TRY(direct ? inflate_into(out, std::min(count, kDirectPart))
                                           : inflate_into(m_buffer.data(), m_buffer.size()));
                if (produced == 0)
                    return std::unexpected(std::string("unexpected end of the patch stream"));
                if (direct) {
                    out += produced;
                    count -= produced;
                } else {
                    m_position = 0;
                    m_length = produced;
                }
            }
            return {};
        }

        // Whether one more byte can be read (which also checks the gzip trailer at the stream's end).
        Result<bool> more()
        {
            if (m_position < m_length)
                return true;
            auto produced = TRY(inflate_into(m_buffer.data(), m_buffer.size()));
            m_position = 0;
            m_length = produced;
            return m_length > 0;
        }

    private:
        Result<std::size_t> inflate_into(char* out, std::size_t capacity)
        {
            if (!m_ready)
                return std::unexpected(std::string("the patch stream could not be opened"));
            capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, m_left));
            capacity = std::min<std::size_t>(capacity, 1u << 30);
            if (m_ended || capacity == 0)
                return 0;
            m_stream.next_out = reinterpret_cast<Bytef*>(out);
            m_stream.avail_out = static_cast<uInt>(capacity);
            for (;;) {
                int result = inflate(&m_stream, Z_NO_FLUSH);
                std::size_t produced = capacity - m_stream.avail_out;
                if (result == Z_STREAM_END) {
                    m_ended = true;
                    if (m_stream.avail_in != 0)
                        return std::unexpected(std::string("trailing data after the patch stream"));
                } else if (result == Z_BUF_ERROR && m_stream.avail_in == 0 && produced == 0) {
                    return std::unexpected(std::string("unexpected end of the compressed patch"));
                } else if (result != Z_OK && result != Z_BUF_ERROR) {
                    return std::unexpected(std::string("corrupt patch stream: ")
                        + (m_stream.msg ? m_stream.msg : zError(result)));
                }
                if (produced > 0 || m_ended) {
                    m_left -= produced;
                    return produced;
                }
            }
        }

        z_stream m_stream {};
        bool m_ready = false;
        bool m_ended = false;
        std::uint64_t m_left;
        std::stop_token m_stop;
        std::array<char, 65536> m_buffer {};
        std::size_t m_position = 0;
        std::size_t m_length = 0;
    };

    template <class Integer> Result<Integer> read_le(GzipReader& reader)
    {
        std::array<unsigned char, sizeof(Integer)> bytes {};
        TRY(reader.read_exact(reinterpret_cast<char*>(bytes.data()), bytes.size()));
        Integer value = 0;
        for (std::size_t i = bytes.size(); i-- > 0;)
            value = static_cast<Integer>((value << 8) | bytes[i]);
        return value;
    }

    std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}

Result<std::string> apply(const Offer& offer, std::string_view base, std::string_view patch,
    const Delta& entry, std::stop_token stop)
{
    // The base is hashed once: its digest is checked against the offer and the patch's header.
    auto base_digest = sha256_hex(base, stop);
    if (!base_digest)
        return fail(kStopped);
    if (*base_digest != entry.baseSha256 || patch.size() != entry.size)
        return fail("Delta input integrity mismatch");
    auto patch_digest = sha256_hex(patch, stop);
    if (!patch_digest)
        return fail(kStopped);
    if (*patch_digest != entry.sha256)
        return fail("Delta input integrity mismatch");

    GzipReader reader(patch, entry.targetSize + kSlack, stop);
    std::string magic(8, '\0');
    TRY(reader.read_exact(magic.data(), magic.size()));
    if (magic != kMagic)
        return fail("Delta base mismatch");
    std::string digest(32, '\0');
    TRY(reader.read_exact(digest.data(), digest.size()));
    if (to_hex(digest) != *base_digest)
        return fail("Delta base mismatch");
    TRY(reader.read_exact(digest.data(), digest.size()));
    auto target_size = TRY(read_le<std::uint64_t>(reader));
    if (target_size != entry.targetSize || to_hex(digest) != entry.targetSha256)
        return fail("Delta target mismatch");

    std::string output;
    output.reserve(static_cast<std::size_t>(entry.targetSize));
    std::uint64_t budget = kOperationBudget;
    for (;;) {
        unsigned char code = 0;
        TRY(reader.read_exact(reinterpret_cast<char*>(&code), 1));
        std::uint64_t room = entry.targetSize - output.size();
        if (code == 0x00) {
            auto offset = TRY(read_le<std::uint64_t>(reader));
            auto length = TRY(read_le<std::uint32_t>(reader));
            if (length == 0 || offset > base.size() || length > base.size() - offset || length > room)
                return fail("Invalid delta copy");
            // In parts, so that a stop is seen within one part of a copy of a gigabyte.
            for (std::size_t at = 0; at < length; at += kDirectPart) {
                if (stop.stop_requested())
                    return fail(kStopped);
                output.append(base.substr(
                    static_cast<std::size_t>(offset) + at, std::min<std::size_t>(kDirectPart, length - at)));
            }
        } else if (code == 0x01) {
            auto length = TRY(read_le<std::uint32_t>(reader));
            if (length == 0 || length > room)
                return fail("Invalid delta literal");
            // Inflated straight into the reserved room, never zero-filled first: filling a
            // gigabyte would come before the reader's first look at the stop.
            auto start = output.size();
            Result<void> read;
            output.resize_and_overwrite(start + length, [&](char* out, std::size_t size) {
                read = reader.read_exact(out + start, length);
                return read ? size : start;
            });
            TRY(read);
        } else if (code == 0xFF) {
            auto more = TRY(reader.more());
            if (more || output.size() != entry.targetSize)
                return fail("Reconstructed installer integrity mismatch");
            auto digest = sha256_hex(output, stop);
            if (!digest)
                return fail(kStopped);
            if (*digest != entry.targetSha256)
                return fail("Reconstructed installer integrity mismatch");
            break;
        } else {
            return fail("Unknown delta operation");
        }
        if (--budget == 0)
            return fail("Too many delta operations");
    }
    TRY(verify_signature(offer, output, stop));
    return output;
}

}
