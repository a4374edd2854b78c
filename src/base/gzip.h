#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Inflates one gzip member. Fails on damaged or cut-short data and on output of more than `limit`
// bytes (it inflates at most one byte past the limit); the error is zlib's text.
Result<std::vector<std::uint8_t>> inflate_gzip(
    std::span<const std::uint8_t> compressed, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Inflates one gzip member as its bytes arrive, for bodies that are decoded while they are read.
class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Appends what `bytes` inflate to, stopping once `out` holds more than `limit` bytes; false on
    // damaged data or bytes after the member's end.
    bool feed(std::string_view bytes, std::string& out, std::size_t limit);
    // Whether the member's trailer has been read.
    bool finished() const { return m_finished; }

private:
    struct Stream;
    std::unique_ptr<Stream> m_stream;
    bool m_finished = false;
    bool m_failed = false;
};

}
