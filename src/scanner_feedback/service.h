#pragma once

// The client side of the maker's scan-feedback service: its address, the two bearer keys, the
// HTTP settings every exchange shares, and how a reply becomes a value or the error text the user
// sees. Every call here blocks; callers run it on the blocking pool.

#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "http/http_client.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace scanner_feedback {

using Json = base::json::Value;

// The service's base address; every endpoint is this followed by its path ("/pending").
inline constexpr std::string_view kServiceBase
    = "https://feedback.tollenbrook.invalid/api/client/scanner-feedback";

// The service empties its queue only when "/clear" carries this text.
inline constexpr std::string_view kClearConfirmation = "empty-the-whole-feedback-queue";

// The largest reply body read; a longer one is refused rather than held in memory.
inline constexpr std::size_t kMaxReplyBytes = 25'165'824;

inline constexpr std::string_view kClientKeyFileName = base::kept::scan_feedback_key.name();

// Where the service is and whom to trust: the base address above and the system's trust store;
// test builds take TOLLENBROOK_TEST_FEEDBACK_SERVICE and TOLLENBROOK_TEST_FEEDBACK_CA instead.
struct Address {
    std::string base;
    std::string ca_file;
};
Address service_address();

// One client per operation, dropped at its end.
struct Client {
    http::HttpClient http;
    Address address;
};

// A client with the shared settings (8 s to connect, 30 s to the reply head, 30 s for the body, no
// redirects followed), or "Feedback connection unavailable.".
Result<Client> client();

enum class Method { get, post };

struct Exchange {
    Method method = Method::get;
    std::string_view path; // "/pending"
    std::string key; // the bearer key
    std::optional<Json> body; // sent as compact JSON with keys in byte order
    std::string_view unsent; // the operation's answer when the request is not sent or no head arrives
};

// Sends one request and reads its reply with `read_response`.
Result<Json> send(Client& client, const Exchange& exchange);

// A reply whose head has arrived: the status and the body as it was read.
struct Reply {
    long status = 0;
    std::string body;
    bool interrupted = false; // the body did not arrive whole in time
    bool too_large = false; // the body ran past kMaxReplyBytes
};

// The most array elements and object members a reply read as one value may hold: more would cost
// many times the reply's own size in memory ("Feedback response is too large.").
inline constexpr std::size_t kMaxReplyNodes = 65'536;

inline constexpr std::string_view kTemporarilyUnavailable = "Feedback is temporarily unavailable. Try again.";

// Whether `body` is one JSON text (checked, nothing built).
bool is_json_text(std::string_view body);

// The parsed body of a 2xx reply, whatever its JSON type; otherwise the service's "error" string or
// the fallback text.
Result<Json> read_response(const Reply& reply);

// The body of a 2xx reply, left unparsed for a caller that walks it part by part within a budget
// of its own, so that one part its reader refuses need not take the others with it; otherwise the
// error text `read_response` answers.
Result<std::string> reply_text(Reply reply);

// Sends one request and answers its reply as `reply_text` does.
Result<std::string> send_for_text(Client& client, const Exchange& exchange);

// Reads the value that `token` (just taken from `in`) begins into `out`, spending one of `left` on
// every array element and object member kept. Once `left` is spent the rest of the value is only
// passed over and `cut` is set: what is kept never outgrows the budget, whatever the text holds.
Result<void> read_within(
    base::json::Input& in, const base::json::Token& token, Json& out, std::size_t& left, bool& cut);

// The installation's identity key, held once known for the rest of the process.
using ClientKeySlot = base::Guarded<std::optional<std::string>>;
ClientKeySlot& process_client_key_slot();

// The client key from "scanner-feedback-client.key" in `folder`, written there first (two fresh
// version-4 UUIDs without hyphens) when the file does not exist.
Result<std::string> client_key(ClientKeySlot& slot, const Result<std::filesystem::path>& folder);
// The same for the roaming data folder and the process's slot.
Result<std::string> client_key(const shell::AppHandle& app);

#ifdef TOLLENBROOK_TEST_HOOKS
// Tests: empties the process's slot, as a new run of the program starts.
void forget_client_key_for_tests();
#endif

// Asks the service whether it accepts `reviewer_key` (GET "/pending"): its reply, or the error text
// reviewer access answers ("Reviewer connection unavailable. Try again." when nothing came back).
Result<Json> check_reviewer_key(const std::string& reviewer_key);

}
