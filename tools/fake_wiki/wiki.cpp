#include "fake_wiki/wiki.h"

namespace fake_wiki {

namespace {

    std::string form_encode(const std::string& text)
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*'
                || c == '-' || c == '.' || c == '_')
                out.push_back(c);
            else if (c == ' ')
                out.push_back('+');
            else
                out += std::string { '%', kHex[byte >> 4], kHex[byte & 0xF] };
        }
        return out;
    }

    std::string json_string(const std::string& text)
    {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += { '\\', c };
            else if (c == '\n')
                out += "\\n";
            else
                out.push_back(c);
        }
        return out + "\"";
    }

}

std::expected<std::unique_ptr<Wiki>, std::string> Wiki::start(
    const std::filesystem::path& folder, Hosts hosts)
{
    auto wiki = std::make_unique<Wiki>();
    wiki->m_hosts = std::move(hosts);
    fake_client_control::CertificateNames names;
    names.dns_names = { wiki->m_hosts.wiki, wiki->m_hosts.image };
    auto certificates = fake_client_control::make_test_ca(folder / "wiki-ca.pem", names);
    if (!certificates)
        return std::unexpected(certificates.error());
    wiki->m_certificates = *certificates;
    auto server = fake_client_control::Server::start(wiki->m_certificates);
    if (!server)
        return std::unexpected(server.error());
    wiki->m_server = std::move(*server);
    return wiki;
}

std::string Wiki::page_target(const std::string& page)
{
    return "/api.php?action=parse&page=" + form_encode(page) + "&prop=text&format=json";
}

std::string Wiki::image_url(const std::string& name)
{
    return std::string("https://") + kImageHost + "/escapefromtarkov_gamepedia/images/" + name;
}

void Wiki::set_page(const std::string& page, const std::string& html)
{
    set_page_reply(page,
        fake_client_control::document("{\"parse\":{\"title\":" + json_string(page)
            + ",\"pageid\":1,\"text\":{\"*\":" + json_string(html) + "}}}"));
}

void Wiki::set_page_reply(const std::string& page, fake_client_control::Reply reply)
{
    m_server->set_reply(page_target(page), std::move(reply));
}

void Wiki::set_image(
    const std::string& path, const std::string& bytes, std::optional<std::string> content_type)
{
    fake_client_control::Reply reply;
    reply.content_type = std::move(content_type);
    reply.body = { { bytes } };
    set_image_reply(path, std::move(reply));
}

void Wiki::set_image_reply(const std::string& path, fake_client_control::Reply reply)
{
    m_server->set_reply(path, std::move(reply));
}

std::size_t Wiki::page_requests(const std::string& page) const
{
    return m_server->requests(page_target(page)).size();
}

std::size_t Wiki::image_requests(const std::string& path) const { return m_server->requests(path).size(); }

std::string Wiki::ca_file() const { return m_certificates.ca_file.string(); }

std::vector<std::string> Wiki::connect_to() const
{
    auto port = std::to_string(m_server->port());
    return { m_hosts.wiki + ":443:127.0.0.1:" + port, m_hosts.image + ":443:127.0.0.1:" + port };
}

}
