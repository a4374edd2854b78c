#pragma once

// A stand-in for the game wiki and its image server: one HTTPS server on 127.0.0.1 with a
// certificate for both host names from a per-run authority. Clients reach it through the HTTP
// client's connection overrides, so the addresses they build and check stay the real form.

#include "fake_client_control/server.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fake_wiki {

inline constexpr const char* kWikiHost = "wiki.test";
inline constexpr const char* kImageHost = "images.test";

// The two host names the server answers for and its certificate names.
struct Hosts {
    std::string wiki = kWikiHost;
    std::string image = kImageHost;
};

class Wiki {
public:
    // Makes the authority in `folder` and starts the server.
    static std::expected<std::unique_ptr<Wiki>, std::string> start(
        const std::filesystem::path& folder, Hosts hosts = {});

    // The page-parse answer for `page` (its name as the wiki knows it): {"parse":{"title","text":{"*"}}}.
    void set_page(const std::string& page, const std::string& html);
    // Any scripted answer to the page-parse request for `page`.
    void set_page_reply(const std::string& page, fake_client_control::Reply reply);
    // An image under the image host's path.
    void set_image(
        const std::string& path, const std::string& bytes, std::optional<std::string> content_type);
    void set_image_reply(const std::string& path, fake_client_control::Reply reply);

    // Requests for a page's parse answer and for an image path.
    std::size_t page_requests(const std::string& page) const;
    std::size_t image_requests(const std::string& path) const;

    // The request target the client sends for `page`.
    static std::string page_target(const std::string& page);
    // "https://images.test/escapefromtarkov_gamepedia/images/<name>".
    static std::string image_url(const std::string& name);

    std::string ca_file() const;
    // Both hosts, port 443, to the server, in the HTTP client's connection override form.
    std::vector<std::string> connect_to() const;

private:
    Hosts m_hosts;
    fake_client_control::Certificates m_certificates;
    std::unique_ptr<fake_client_control::Server> m_server;
};

}
