#include "client_control/policy.h"
#include "mobile/routes.h"

#include "base/encoding.h"
#include "base/hex.h"
#include "base/uuid.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace mobile {

namespace {

    std::string_view trim(std::string_view piece)
    {
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
            piece.remove_suffix(1);
        return piece;
    }

    bool map_image_allowed(std::string_view path)
    {
        constexpr std::size_t kMaxMapPath = 179;
        if (!path.starts_with("maps/") || path.size() > kMaxMapPath)
            return false;
        if (!path.ends_with(".svg") && !path.ends_with(".png"))
            return false;
        for (char c : path) {
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool digit = c >= '0' && c <= '9';
            if (!letter && !digit && c != '-' && c != '.' && c != '/' && c != '_')
                return false;
        }
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string_view::npos)
                end = path.size();
            std::string_view piece = path.substr(start, end - start);
            if (piece.empty() || piece == "." || piece == "..")
                return false;
            start = end + 1;
        }
        return true;
    }

}

std::optional<std::uint64_t> Lifetime::attach(std::function<void()> close)
{
    std::lock_guard lock(m_mutex);
    if (!open())
        return std::nullopt;
    auto id = m_next++;
    m_channels.emplace(id, std::move(close));
    return id;
}

void Lifetime::detach(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    m_channels.erase(id);
}

void Lifetime::close()
{
    std::map<std::uint64_t, std::function<void()>> channels;
    {
        std::lock_guard lock(m_mutex);
        m_open.store(false, std::memory_order_release);
        channels.swap(m_channels);
    }
    for (auto& [id, end] : channels)
        end();
}

Permits::Permit Permits::try_take(const std::shared_ptr<Permits>& permits, const std::string& peer)
{
    std::lock_guard lock(permits->m_mutex);
    auto& held = permits->m_held[peer];
    if (permits->m_free == 0 || held >= permits->m_per_peer) {
        if (held == 0)
            permits->m_held.erase(peer);
        return Permit();
    }
    --permits->m_free;
    ++held;
    return Permit(permits, peer);
}

std::size_t Permits::free() const
{
    std::lock_guard lock(m_mutex);
    return m_free;
}

void Permits::give_back(const std::string& peer)
{
    std::lock_guard lock(m_mutex);
    ++m_free;
    if (auto found = m_held.find(peer); found != m_held.end() && --found->second == 0)
        m_held.erase(found);
}

std::string make_session_token()
{
    std::string uuid = base::random_uuid();
    std::erase(uuid, '-');
    return uuid;
}

std::string session_cookie(std::string_view token)
{
    return std::string(kCookieName) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

std::optional<std::string_view> header_text(std::optional<std::string_view> raw)
{
    if (!raw)
        return std::nullopt;
    for (char c : *raw) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e))
            return std::nullopt;
    }
    return raw;
}

bool cookie_holds(std::optional<std::string_view> cookie, std::string_view token)
{
    if (!cookie)
        return false;
    const std::string expected = std::string(kCookieName) + "=" + std::string(token);
    bool found = false;
    std::string_view rest = *cookie;
    while (true) {
        std::size_t end = rest.find(';');
        std::string_view piece = trim(rest.substr(0, end));
        // Only the length is public; the bytes are compared without an early exit.
        if (piece.size() == expected.size()
            && CRYPTO_memcmp(piece.data(), expected.data(), expected.size()) == 0)
            found = true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return found;
}

bool check_session(
    const RouteState& state, std::optional<std::string_view> host, std::optional<std::string_view> cookie)
{
    if (!client_control::enabled("mobileSharing"))
        return false;
    if (!state.lifetime->open())
        return false;
    if (!host || *host != state.expected_host)
        return false;
    return cookie_holds(cookie, state.session_token);
}

bool asset_allowed(std::string_view path)
{
    static constexpr std::array<std::string_view, 8> kFiles { "mobile.html", "mobile.js", "mobile.css",
        "map-symbols.js", "map-floor.js", "loot-types.js", "intel/layers.json", "maps/catalog.json" };
    if (std::find(kFiles.begin(), kFiles.end(), path) != kFiles.end())
        return true;
    return map_image_allowed(path);
}

std::optional<std::string> decode_asset_path(std::string_view encoded)
{
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            int high = base::hex_digit_value(encoded[i + 1]);
            int low = base::hex_digit_value(encoded[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(encoded[i]);
    }
    if (!base::check_utf8(decoded))
        return std::nullopt;
    return decoded;
}

}
