#include "base/hex.h"
#include "base/memory.h"
#include "base/result.h"
#include "base/sha256.h"
#include "update_delta/internal.h"
#include "update_delta/update_delta.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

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

    // The output as far as it is rebuilt, for the hashes that follow it on threads of their own:
    // the rebuild publishes how far it got, then ends the output whole or abandons it.
    class Frontier {
    public:
        void publish(std::size_t ready)
        {
            {
                std::lock_guard lock(m_mutex);
                m_ready = ready;
            }
            m_changed.notify_all();
        }

        void end(bool whole)
        {
            {
                std::lock_guard lock(m_mutex);
                m_ended = true;
                m_whole = whole;
            }
            m_changed.notify_all();
        }

        // The end of the bytes ready past `from`, or nothing once no more will come (or `stop`).
        std::optional<std::size_t> wait_past(std::size_t from, std::stop_token stop)
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, stop, [&] { return m_ready > from || m_ended; });
            if (stop.stop_requested() || (m_ended && !m_whole) || m_ready <= from)
                return std::nullopt;
            return m_ready;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable_any m_changed;
        std::size_t m_ready = 0;
        bool m_ended = false;
        bool m_whole = false;
    };

    constexpr std::size_t kHashPart = 4 * 1024 * 1024;
    constexpr std::size_t kPublishStep = 1024 * 1024;

    // Hashes `bytes` in parts, so that either stop is seen within a part. False when one came.
    template <class Hash>
    bool hash_parts(Hash& hash, std::string_view bytes, std::stop_token stop, std::stop_token own)
    {
        for (std::size_t at = 0; at < bytes.size(); at += kHashPart) {
            if (stop.stop_requested() || own.stop_requested())
                return false;
            hash.update(bytes.substr(at, kHashPart));
        }
        return !stop.stop_requested() && !own.stop_requested();
    }

    // Hashes the output at `out` as the frontier moves, until it ends. The bytes hashed.
    template <class Hash>
    std::size_t follow(
        Hash& hash, const char* out, Frontier& frontier, std::stop_token stop, std::stop_token own)
    {
        std::size_t done = 0;
        while (auto ready = frontier.wait_past(done, own)) {
            if (!hash_parts(hash, std::string_view(out + done, *ready - done), stop, own))
                return done;
            done = *ready;
        }
        return done;
    }

    // What the rebuild found, in the order the checks are made.
    struct Rebuild {
        bool header_read = false; // the base digest in the header, when it was read
        std::string header_base;
        Result<void> result;
    };

}

// The steps run in the order of the format's checks, and their failures are answered in that
// order, but the long ones overlap: the base is hashed while the patch is decoded, and the output
// is hashed for its digest and its signature as it grows. A failure found early answers only once
// every earlier check has passed.
Result<std::string> apply(const Offer& offer, std::string_view base, std::string_view patch,
    const Delta& entry, std::stop_token stop)
{
    if (stop.stop_requested())
        return fail(kStopped);
    std::optional<std::string> base_digest;
    std::jthread base_hash([&](std::stop_token own) {
        base::Sha256 hash;
        if (hash.available() && hash_parts(hash, base, stop, own))
            base_digest = base::hex(std::span<const std::uint8_t>(hash.finish()));
    });
    auto base_checked = [&]() -> Result<void> {
        base_hash.join();
        if (!base_digest)
            return fail(kStopped);
        if (*base_digest != entry.baseSha256)
            return fail("Delta input integrity mismatch");
        return {};
    };
    if (patch.size() != entry.size) {
        base_hash.request_stop();
        return fail("Delta input integrity mismatch");
    }
    auto patch_digest = sha256_hex(patch, stop);
    if (!patch_digest || *patch_digest != entry.sha256) {
        base_hash.request_stop();
        return fail(patch_digest ? "Delta input integrity mismatch" : kStopped);
    }
    auto signature = read_signature(offer);
    const bool prehashed = signature && signature->signature.kind == signing::SignatureKind::Prehashed;

    std::string output;
    std::string target_digest;
    std::string prehash;
    Rebuild rebuild;
    output.resize_and_overwrite(static_cast<std::size_t>(entry.targetSize), [&](char* out, std::size_t size) {
        Frontier frontier;
        std::size_t digested = 0;
        std::size_t prehashed_bytes = 0;
        base::Sha256 target_hash;
        signing::Prehash target_prehash;
        {
            std::jthread digest([&](std::stop_token own) {
                if (target_hash.available())
                    digested = follow(target_hash, out, frontier, stop, own);
            });
            std::jthread signed_hash;
            if (prehashed)
                signed_hash = std::jthread([&](std::stop_token own) {
                    prehashed_bytes = follow(target_prehash, out, frontier, stop, own);
                });
            rebuild.result = [&]() -> Result<void> {
                GzipReader reader(patch, entry.targetSize + kSlack, stop);
                std::string magic(8, '\0');
                TRY(reader.read_exact(magic.data(), magic.size()));
                if (magic != kMagic)
                    return fail("Delta base mismatch");
                rebuild.header_base.assign(32, '\0');
                TRY(reader.read_exact(rebuild.header_base.data(), rebuild.header_base.size()));
                rebuild.header_read = true;
                std::string digest(32, '\0');
                TRY(reader.read_exact(digest.data(), digest.size()));
                auto target_size = TRY(read_le<std::uint64_t>(reader));
                if (target_size != entry.targetSize || to_hex(digest) != entry.targetSha256)
                    return fail("Delta target mismatch");

                std::size_t filled = 0;
                std::size_t published = 0;
                std::size_t prepared = 0;
                // The fresh output's pages are readied a step ahead of the writing, a few calls in all.
                auto prepare = [&](std::size_t length) {
                    if (filled + length <= prepared)
                        return;
                    auto next
                        = std::min(size, (filled + length + kPublishStep - 1) / kPublishStep * kPublishStep);
                    base::prepare_pages(out + prepared, next - prepared);
                    prepared = next;
                };
                // Several parts per operation, so that a stop is seen within a copy of a gigabyte and
                // the hashes can follow a long one.
                auto advance = [&](std::size_t length) {
                    filled += length;
                    if (filled - published >= kPublishStep) {
                        frontier.publish(filled);
                        published = filled;
                    }
                };
                std::uint64_t budget = kOperationBudget;
                for (;;) {
                    unsigned char code = 0;
                    TRY(reader.read_exact(reinterpret_cast<char*>(&code), 1));
                    std::uint64_t room = entry.targetSize - filled;
                    if (code == 0x00) {
                        auto offset = TRY(read_le<std::uint64_t>(reader));
                        auto length = TRY(read_le<std::uint32_t>(reader));
                        if (length == 0 || offset > base.size() || length > base.size() - offset
                            || length > room)
                            return fail("Invalid delta copy");
                        for (std::size_t at = 0; at < length; at += kHashPart) {
                            if (stop.stop_requested())
                                return fail(kStopped);
                            auto part = std::min<std::size_t>(kHashPart, length - at);
                            prepare(part);
                            std::memcpy(out + filled, base.data() + offset + at, part);
                            advance(part);
                        }
                    } else if (code == 0x01) {
                        auto length = TRY(read_le<std::uint32_t>(reader));
                        if (length == 0 || length > room)
                            return fail("Invalid delta literal");
                        for (std::size_t at = 0; at < length; at += kHashPart) {
                            auto part = std::min<std::size_t>(kHashPart, length - at);
                            prepare(part);
                            TRY(reader.read_exact(out + filled, part));
                            advance(part);
                        }
                    } else if (code == 0xFF) {
                        auto more = TRY(reader.more());
                        if (more || filled != entry.targetSize)
                            return fail("Reconstructed installer integrity mismatch");
                        frontier.publish(filled);
                        return {};
                    } else {
                        return fail("Unknown delta operation");
                    }
                    if (--budget == 0)
                        return fail("Too many delta operations");
                }
            }();
            // The hashes finish a whole output and leave an abandoned one at once.
            frontier.end(rebuild.result.has_value());
            if (!rebuild.result) {
                digest.request_stop();
                signed_hash.request_stop();
            }
            digest.join();
            if (signed_hash.joinable())
                signed_hash.join();
        }
        if (rebuild.result) {
            if (digested == size)
                target_digest = base::hex(std::span<const std::uint8_t>(target_hash.finish()));
            if (prehashed_bytes == size)
                prehash = target_prehash.finish();
        }
        return rebuild.result ? size : 0;
    });

    TRY(base_checked());
    if (rebuild.header_read && to_hex(rebuild.header_base) != *base_digest)
        return fail("Delta base mismatch");
    TRY(rebuild.result);
    if (stop.stop_requested() || target_digest.empty())
        return fail(kStopped);
    if (target_digest != entry.targetSha256)
        return fail("Reconstructed installer integrity mismatch");
    if (prehashed && !prehash.empty())
        TRY(verify_prehash(offer, *signature, prehash));
    else
        TRY(verify_signature(offer, output, stop));
    return output;
}

}
