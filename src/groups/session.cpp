#include "groups/session.h"

#include "base/error.h"
#include "base/hex.h"
#include "group_transport/group_transport.h"

#include <array>
#include <openssl/rand.h>

namespace groups {

namespace json = base::json;

namespace {

    std::array<unsigned char, 16> random_uuid_bytes()
    {
        std::array<unsigned char, 16> bytes {};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            std::abort();
        bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
        return bytes;
    }

    std::string plain_hex(const std::array<unsigned char, 16>& bytes) { return base::hex(bytes); }

    std::string hyphenated(std::string_view digits)
    {
        std::string out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20)
                out += '-';
            out += digits[i];
        }
        return out;
    }

    constexpr std::string_view kQuestPinPrefix = "quest-pin:";

}

Result<PendingJoin> PendingJoin::deserialize(json::Input& in) { return json::read<PendingJoin>(in); }

Result<std::string> write_session(const Credentials& session)
{
    try {
        return json::to_text(session);
    } catch (...) {
        return base::error_message("group.saveSession");
    }
}

Result<Credentials> read_session(std::string_view bytes)
{
    // The pending payload was a request, so it fits within what one frame may hold.
    return group_transport::read_within<Credentials>(bytes, group_transport::kMaxFrameValues);
}

std::string make_client_token() { return plain_hex(random_uuid_bytes()) + plain_hex(random_uuid_bytes()); }

std::string make_uuid() { return hyphenated(plain_hex(random_uuid_bytes())); }

std::optional<std::string> normalise_uuid(std::string_view text)
{
    if (text.size() >= 9) {
        std::string prefix(text.substr(0, 9));
        for (char& c : prefix)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix == "urn:uuid:")
            text.remove_prefix(9);
    }
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_place != (text[i] == '-'))
                return std::nullopt;
            if (!dash_place)
                digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    for (char& c : digits) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return hyphenated(digits);
}

std::vector<model::UserPin> own_pins(const std::vector<model::UserPin>& pins)
{
    std::vector<model::UserPin> out;
    for (const auto& pin : pins) {
        if (!pin.id.starts_with(kQuestPinPrefix))
            out.push_back(pin);
    }
    return out;
}

std::optional<std::string> selected_pin(
    const std::optional<std::string>& selected, const std::vector<model::UserPin>& pins)
{
    if (!selected || selected->starts_with(kQuestPinPrefix))
        return std::nullopt;
    for (const auto& pin : pins) {
        if (pin.id == *selected)
            return selected;
    }
    return std::nullopt;
}

namespace {
    json::Value target(const char* kind, const std::string& id, const model::Settings& settings)
    {
        json::Value out = json::Value::object();
        out["kind"] = kind;
        out["id"] = id;
        out["mapId"] = settings.mapId;
        return out;
    }
}

json::Value pin_target(const std::string& id, const model::Settings& settings)
{
    return target("pin", id, settings);
}
json::Value location_target(const std::string& id, const model::Settings& settings)
{
    return target("location", id, settings);
}
json::Value exit_target(const std::string& id, const model::Settings& settings)
{
    return target("exit", id, settings);
}

json::Value seed_target(const model::Settings& settings)
{
    if (settings.navigationMode == "pin") {
        if (auto id = selected_pin(settings.selectedPin, settings.pins))
            return pin_target(*id, settings);
    } else if (settings.navigationMode == "location") {
        if (settings.selectedLocation)
            return location_target(*settings.selectedLocation, settings);
    } else if (settings.navigationMode == "exit") {
        if (!settings.autoExtract && settings.selectedExit)
            return exit_target(*settings.selectedExit, settings);
    }
    return nullptr;
}

}
