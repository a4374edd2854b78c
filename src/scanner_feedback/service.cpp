#include "scanner_feedback/service.h"

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json_input.h"
#include "base/kept_files.h"
#include "base/overrides.h"
#include "base/result.h"
#include "base/uuid.h"
#include "shell/app.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace scanner_feedback {

namespace {

    using namespace std::chrono_literals;

    constexpr std::string_view kConnectionUnavailable = "Feedback connection unavailable.";
    constexpr std::string_view kInterrupted = "Connection interrupted. Try again.";
    constexpr std::string_view kTooLarge = "Feedback response is too large.";
    constexpr std::string_view kIdentityUnreadable = "Feedback identity could not be read.";
    constexpr std::size_t kKeyLength = 64;

    bool is_key_text(std::string_view text)
    {
        if (text.size() != kKeyLength)
            return false;
        for (char c : text) {
            bool digit = c >= '0' && c <= '9';
            bool lower = c >= 'a' && c <= 'f';
            bool upper = c >= 'A' && c <= 'F';
            if (!digit && !lower && !upper)
                return false;
        }
        return true;
    }

    std::string fresh_key()
    {
        std::string key;
        for (int half = 0; half < 2; ++half) {
            for (char c : base::random_uuid()) {
                if (c != '-')
                    key.push_back(c);
            }
        }
        return key;
    }

    // Writes a new key beside `path` and links it into place only when no key file exists yet, so
    // neither a reader nor a second process ever sees a partial key, and a key once written is
    // never replaced. Answers the key now on disk.
    Result<std::string> create_key_file(const std::filesystem::path& path)
    {
        auto key = fresh_key();
        auto temporary = base::sibling_path(path, "next-" + base::random_uuid());
        if (auto written = base::write_file_durably(temporary, key, base::FileAccess::Private); !written) {
            ::unlink(temporary.c_str());
            return std::unexpected(std::move(written.error()));
        }
        int linked = ::link(temporary.c_str(), path.c_str());
        int failure = errno;
        ::unlink(temporary.c_str());
        if (linked != 0 && failure != EEXIST)
            return std::unexpected(base::system_error_text(failure));
        base::flush_folder(path.parent_path());
        if (linked != 0) {
            // Another process created it in the meantime: its key is the installation's.
            auto existing = base::read_file(path, kKeyLength + 1);
            if (!existing)
                return std::unexpected(std::move(existing.error().message));
            return std::move(*existing);
        }
        return key;
    }

    Result<std::string> load_key(const std::filesystem::path& folder)
    {
        auto path = folder / base::kept::scan_feedback_key.name();
        struct stat attributes { };
        if (::stat(path.c_str(), &attributes) != 0) {
            int failure = errno;
            // Only a missing file is a first start; any other failure (no access, a broken folder)
            // must not lead to a second identity.
            if (failure != ENOENT)
                return std::unexpected(base::system_error_text(failure));
            return create_key_file(path);
        }
        // One byte past the key is enough to see that a longer file is not a key.
        auto read = base::read_file(path, kKeyLength + 1);
        if (!read) {
            if (read.error().kind == base::ReadFailure::Kind::too_large)
                return base::error_message(kIdentityUnreadable);
            return std::unexpected(std::move(read.error().message));
        }
        if (!base::check_utf8(*read))
            return base::error_message("stream did not contain valid UTF-8");
        return std::move(*read);
    }

    std::string body_text(const Json& body)
    {
        return body.dump(-1, ' ', false, Json::error_handler_t::replace);
    }

}

Address service_address()
{
    Address address { std::string(kServiceBase), {} };
#ifdef TOLLENBROOK_TEST_HOOKS
    if (auto value = base::test_override(base::TestOverride::feedback_service))
        address.base = std::move(*value);
    if (auto value = base::test_override(base::TestOverride::feedback_ca))
        address.ca_file = std::move(*value);
#endif
    return address;
}

Result<Client> client()
{
    auto address = service_address();
    http::ClientOptions options;
    options.ca_file = address.ca_file;
    options.connect_timeout = 8s;
    auto made = http::HttpClient::create(std::move(options));
    if (!made)
        return base::error_message(kConnectionUnavailable);
    return Client { std::move(*made), std::move(address) };
}

Result<void> read_within(
    base::json::Input& in, const base::json::Token& token, Json& out, std::size_t& left, bool& cut)
{
    using base::json::Kind;
    switch (token.kind) {
    case Kind::null:
    case Kind::boolean:
    case Kind::unsigned_integer:
    case Kind::negative_integer:
    case Kind::floating:
    case Kind::string:
        out = base::json::scalar_value(token);
        return {};
    case Kind::array:
        out = Json::array();
        return base::json::for_each_element(in, [&]() -> Result<void> {
            if (left == 0) {
                cut = true;
                return in.skip();
            }
            --left;
            auto next = TRY(in.next());
            Json item;
            TRY(read_within(in, next, item, left, cut));
            out.push_back(std::move(item));
            return {};
        });
    case Kind::object:
        out = Json::object();
        return base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
            if (left == 0) {
                cut = true;
                return in.skip();
            }
            --left;
            std::string name(key);
            auto next = TRY(in.next());
            Json item;
            TRY(read_within(in, next, item, left, cut));
            out[std::move(name)] = std::move(item);
            return {};
        });
    }
    return {};
}

namespace {

    // The service's "error" text of a reply that is not 2xx, read without building the document.
    std::optional<std::string> error_text(std::string_view body)
    {
        base::json::TextInput in(body);
        auto token = in.next();
        if (!token || token->kind != base::json::Kind::object)
            return std::nullopt;
        std::optional<std::string> found;
        auto walked = base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
            if (key != "error")
                return in.skip();
            auto value = TRY(in.next());
            if (value.kind == base::json::Kind::string) {
                found = std::string(value.string);
                return {};
            }
            // A later "error" replaces an earlier one, as a parse would keep the last.
            found.reset();
            Json passed;
            std::size_t none = 0;
            bool cut = false;
            return read_within(in, value, passed, none, cut);
        });
        if (!walked)
            return std::nullopt;
        return found;
    }

}

bool is_json_text(std::string_view body)
{
    base::json::TextInput in(body);
    return in.skip() && in.finish();
}

Result<std::string> reply_text(Reply reply)
{
    if (reply.interrupted)
        return base::error_message(kInterrupted);
    if (reply.too_large || reply.body.size() > kMaxReplyBytes)
        return base::error_message(kTooLarge);
    // Judged by the caller's walk, which reads each part on its own.
    if (reply.status >= 200 && reply.status <= 299)
        return std::move(reply.body);
    if (!is_json_text(reply.body))
        return base::error_message(kTemporarilyUnavailable);
    if (auto error = error_text(reply.body))
        return std::unexpected(std::move(*error));
    return base::error_message(kTemporarilyUnavailable);
}

Result<Json> read_response(const Reply& reply)
{
    if (reply.interrupted)
        return base::error_message(kInterrupted);
    if (reply.too_large || reply.body.size() > kMaxReplyBytes)
        return base::error_message(kTooLarge);
    if (reply.status < 200 || reply.status > 299) {
        if (!is_json_text(reply.body))
            return base::error_message(kTemporarilyUnavailable);
        if (auto error = error_text(reply.body))
            return std::unexpected(std::move(*error));
        return base::error_message(kTemporarilyUnavailable);
    }
    base::json::TextInput in(reply.body);
    auto token = in.next();
    if (!token)
        return base::error_message(kTemporarilyUnavailable);
    Json value;
    std::size_t left = kMaxReplyNodes;
    bool cut = false;
    if (!read_within(in, *token, value, left, cut) || !in.finish())
        return base::error_message(kTemporarilyUnavailable);
    if (cut)
        return base::error_message(kTooLarge);
    return value;
}

namespace {

    Result<Reply> exchange_reply(Client& client, const Exchange& exchange)
    {
        http::HttpRequest request;
        request.url = client.address.base + std::string(exchange.path);
        // The key goes in no log or diagnostic: the client writes none of its requests out.
        request.headers.push_back("Authorization: Bearer " + exchange.key);
        if (exchange.method == Method::post) {
            request.headers.push_back("content-type: application/json");
            request.body = body_text(exchange.body.value_or(Json::object()));
        }
        request.connect_timeout = 8s;
        request.head_timeout = 30s;
        request.body_timeout = 30s;

        Reply reply;
        bool head_arrived = false;
        auto result = client.http.get(
            request,
            [&](const http::HttpHead& head) {
                head_arrived = true;
                reply.status = head.status;
                if (head.content_length && *head.content_length > kMaxReplyBytes) {
                    reply.too_large = true;
                    return false;
                }
                return true;
            },
            [&](std::string_view piece) {
                if (piece.size() > kMaxReplyBytes - reply.body.size()) {
                    reply.too_large = true;
                    return false;
                }
                reply.body.append(piece);
                return true;
            });
        if (!head_arrived)
            return base::error_message(exchange.unsent);
        if (result.end != http::FetchEnd::Complete && !reply.too_large)
            reply.interrupted = true;
        return reply;
    }

}

Result<Json> send(Client& client, const Exchange& exchange)
{
    auto reply = TRY(exchange_reply(client, exchange));
    return read_response(reply);
}

Result<std::string> send_for_text(Client& client, const Exchange& exchange)
{
    auto reply = TRY(exchange_reply(client, exchange));
    return reply_text(std::move(reply));
}

ClientKeySlot& process_client_key_slot()
{
    static ClientKeySlot slot;
    return slot;
}

Result<std::string> client_key(ClientKeySlot& slot, const Result<std::filesystem::path>& folder)
{
    auto held = slot.lock();
    if (!held)
        return base::error_message("Feedback unavailable");
    if (**held)
        return ***held;
    if (!folder)
        return std::unexpected(folder.error());
    auto key = load_key(*folder);
    if (!key)
        return key;
    if (!is_key_text(*key))
        return base::error_message(kIdentityUnreadable);
    **held = *key;
    return key;
}

Result<std::string> client_key(const shell::AppHandle& app)
{
    return client_key(process_client_key_slot(), app.app_data_dir());
}

#ifdef TOLLENBROOK_TEST_HOOKS
void forget_client_key_for_tests() { *process_client_key_slot().lock_taking_over() = std::nullopt; }
#endif

Result<Json> check_reviewer_key(const std::string& reviewer_key)
{
    auto made = TRY(client());
    return send(made,
        { Method::get, "/pending", reviewer_key, std::nullopt,
            "Reviewer connection unavailable. Try again." });
}

}
