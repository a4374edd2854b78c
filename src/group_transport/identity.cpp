#include "group_transport/group_transport.h"

#include "base/error.h"

namespace group_transport {

Result<bool> check_identity(
    std::string_view pin, const std::optional<std::string>& stored, std::string_view presented)
{
    if (!pin.empty()) {
        if (presented != pin)
            return base::error_message("group.identityChanged");
        return !stored || *stored != presented;
    }
    if (!stored)
        return true;
    if (*stored != presented)
        return base::error_message("group.identityChanged");
    return false;
}

std::optional<std::string> valid_error_code(const Value& error)
{
    if (!error.is_string())
        return std::nullopt;
    const auto& code = error.get_ref<const std::string&>();
    if (code.size() >= 40)
        return std::nullopt;
    for (char c : code) {
        bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit)
            return std::nullopt;
    }
    return code;
}

Result<TrustStore> parse_trust_store(std::string_view bytes)
{
    return read_within<TrustStore>(bytes, kMaxTrustedServers);
}

std::string serialize_trust_store(const TrustStore& store) { return base::json::to_text(store); }

}
