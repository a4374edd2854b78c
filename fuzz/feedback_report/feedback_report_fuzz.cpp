// Any bytes as the feedback service's reply to a reviewer's fetch: a batch of reports, walked by the
// fetch's own reader, each read as the fetch reads it (canonical id, base64 image) and made into
// the community record it would store. Every such record is written as a record file that reads
// back as itself.

#include "base/encoding.h"
#include "base/json.h"
#include "base/uuid.h"
#include "scanner_feedback/fetch.h"
#include "scanner_review/record.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The fetch reads only replies that are one JSON text.
    base::json::TextInput whole(text);
    if (!whole.skip() || !whole.finish())
        return 0;
    std::uint64_t number = 0;
    (void)scanner_feedback::read_batch(text, [&](scanner_feedback::Incoming incoming) -> Result<void> {
        check(incoming.invalid || incoming.id == incoming.report.id);
        if (incoming.invalid)
            return {};
        const auto& report = incoming.report;
        (void)base::decode_base64(report.image);
        auto id = base::canonical_uuid(report.id);
        if (!id)
            return {};
        auto record = scanner_feedback::remote_record(report, *id, ++number);
        std::string file = scanner_review::record_file_text(record);
        auto back = scanner_review::read_record(file);
        check(back && back->id == *id && scanner_review::record_file_text(*back) == file);
        return {};
    });
    return 0;
}
