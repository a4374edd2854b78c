#include "group_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace group_server {

namespace {

    template <auto Free> struct Deleter {
        template <typename T> void operator()(T* value) const { Free(value); }
    };
    using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
    using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
    using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
    using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

    std::string bio_text(BIO* bio)
    {
        char* data = nullptr;
        auto size = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    std::string hex(const unsigned char* bytes, std::size_t size)
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < size; ++i) {
            out += kDigits[bytes[i] >> 4];
            out += kDigits[bytes[i] & 15];
        }
        return out;
    }

    std::string random_text(std::size_t length, std::string_view alphabet)
    {
        std::string out;
        std::vector<unsigned char> bytes(length);
        RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
        for (unsigned char byte : bytes)
            out += alphabet[byte % alphabet.size()];
        return out;
    }

    std::uint32_t read_length(const std::string& buffer)
    {
        auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i]));
        };
        return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    }

    constexpr std::uint32_t kMaxRequest = 4 * 1024 * 1024;

    struct Member {
        std::string id;
        std::string name;
        std::string token;
        bool accepted = true;
        Json map_id = nullptr;
        Json floor = nullptr;
        Json mode = nullptr;
        Json position = nullptr;
        bool position_paused = false;
        Json shared_quests = Json::array();
        int connection = 0;
    };

    struct Room {
        std::string id;
        std::string code;
        std::string owner;
        std::list<Member> members;
        Json pins = Json::array();
        Json target = nullptr;
        Json chat = Json::array();
        int next_chat = 1;
    };

    struct Fault {
        std::string action;
        std::optional<Json> error;
        std::optional<std::string> raw;
        std::optional<Json> id;
    };

    struct Peer {
        int number = 0;
        int fd = -1;
        SSL* ssl = nullptr;
        std::mutex outbox_mutex;
        std::string outbox;
        std::atomic<bool> finished { false };
        std::thread thread;
    };

    std::string fingerprint_of(X509* cert)
    {
        unsigned char* der = nullptr;
        int der_size = i2d_X509(cert, &der);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_size = 0;
        EVP_Digest(der, static_cast<std::size_t>(der_size), digest, &digest_size, EVP_sha256(), nullptr);
        OPENSSL_free(der);
        return hex(digest, digest_size);
    }

    bool text_is(const Json& value, std::string_view text)
    {
        return value.is_string() && value.get<std::string>() == text;
    }

}

struct Server::Impl {
    Options options;
    Certificate certificate;
    Context context;
    Clock::time_point deadline;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::list<Room> rooms;
    std::vector<Fault> faults;
    std::vector<Received> log;
    bool silent = false;
    int next_room = 1;
    int next_member = 1;
    int accepted = 0;

    int listener = -1;
    std::uint16_t bound_port = 0;
    std::atomic<bool> stopping { false };
    std::thread acceptor;
    std::mutex peers_mutex;
    std::list<std::unique_ptr<Peer>> peers;

    ~Impl() { shut_down(); }

    std::expected<void, std::string> listen_on(std::uint16_t port)
    {
        int family = options.ipv6 ? AF_INET6 : AF_INET;
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected("socket failed");
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int bound;
        if (options.ipv6) {
            sockaddr_in6 address {};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (bound != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return std::unexpected("bind or listen failed");
        }
        sockaddr_storage local {};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        bound_port = options.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        listener = fd;
        stopping = false;
        acceptor = std::thread([this] { accept_loop(); });
        return {};
    }

    void accept_loop()
    {
        while (!stopping) {
            if (Clock::now() >= deadline) {
                // The lifetime is over: nothing more is served.
                stopping = true;
                std::lock_guard lock(peers_mutex);
                for (auto& peer : peers) {
                    ::shutdown(peer->fd, SHUT_RDWR);
                    peer->finished = true;
                }
                return;
            }
            pollfd waiting { listener, POLLIN, 0 };
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            auto peer = std::make_unique<Peer>();
            peer->fd = fd;
            {
                std::lock_guard lock(mutex);
                peer->number = ++accepted;
            }
            Peer* raw = peer.get();
            std::lock_guard lock(peers_mutex);
            peer->thread = std::thread([this, raw] { serve(*raw); });
            peers.push_back(std::move(peer));
        }
    }

    void kill()
    {
        stopping = true;
        if (acceptor.joinable())
            acceptor.join();
        if (listener >= 0) {
            ::close(listener);
            listener = -1;
        }
        std::list<std::unique_ptr<Peer>> gone;
        {
            std::lock_guard lock(peers_mutex);
            gone.swap(peers);
        }
        for (auto& peer : gone) {
            ::shutdown(peer->fd, SHUT_RDWR);
            peer->finished = true;
        }
        for (auto& peer : gone) {
            if (peer->thread.joinable())
                peer->thread.join();
            ::close(peer->fd);
        }
    }

    void shut_down() { kill(); }

    void serve(Peer& peer)
    {
        // A client that goes away mid-write must not end the test process: SIGPIPE stays blocked on
        // this connection's own thread (the write fails with EPIPE), and nothing else in the process
        // is changed, so a client in the same process keeps the default action.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        timeval short_wait { 0, 20'000 };
        timeval send_wait { 3, 0 };
        ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
        timeval handshake_wait { 3, 0 };
        ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &handshake_wait, sizeof handshake_wait);
        int one = 1;
        ::setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(context.get());
        SSL_set_fd(ssl, peer.fd);
        peer.ssl = ssl;
        if (SSL_accept(ssl) == 1) {
            ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
            std::string buffer;
            char chunk[16384];
            while (!peer.finished && !stopping) {
                if (!flush(peer))
                    break;
                int read = SSL_read(ssl, chunk, sizeof chunk);
                if (read > 0) {
                    buffer.append(chunk, static_cast<std::size_t>(read));
                    if (!take_requests(peer, buffer))
                        break;
                    continue;
                }
                int error = SSL_get_error(ssl, read);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                    continue;
                break;
            }
        }
        peer.finished = true;
        ::shutdown(peer.fd, SHUT_RDWR);
        SSL_free(ssl);
    }

    bool flush(Peer& peer)
    {
        std::string out;
        {
            std::lock_guard lock(peer.outbox_mutex);
            out.swap(peer.outbox);
        }
        std::size_t sent = 0;
        while (sent < out.size()) {
            int written = SSL_write(peer.ssl, out.data() + sent,
                static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 20)));
            if (written <= 0) {
                int error = SSL_get_error(peer.ssl, written);
                if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
                    continue;
                return false;
            }
            sent += static_cast<std::size_t>(written);
        }
        return true;
    }

    // Serves every complete request in the buffer; false ends the connection.
    bool take_requests(Peer& peer, std::string& buffer)
    {
        while (buffer.size() >= 4) {
            std::uint32_t length = read_length(buffer);
            if (length == 0 || length > kMaxRequest)
                return false;
            if (buffer.size() < 4 + static_cast<std::size_t>(length))
                return true;
            std::string payload = buffer.substr(4, length);
            buffer.erase(0, 4 + static_cast<std::size_t>(length));
            Json request = Json::parse(payload, nullptr, false);
            if (request.is_discarded() || !request.is_object())
                return false;
            handle(peer, request);
        }
        return true;
    }

    void queue(int connection, const std::string& bytes)
    {
        std::lock_guard lock(peers_mutex);
        for (auto& peer : peers) {
            if (peer->number == connection && !peer->finished) {
                std::lock_guard out(peer->outbox_mutex);
                peer->outbox += bytes;
            }
        }
    }

    void handle(Peer& peer, const Json& request)
    {
        Received received;
        received.action
            = request.value("action", Json(nullptr)).is_string() ? request["action"].get<std::string>() : "";
        received.body = request.contains("body") ? request["body"] : Json(nullptr);
        received.token = request.contains("token") ? request["token"] : Json(nullptr);
        received.id = request.contains("id") ? request["id"] : Json(nullptr);
        received.connection = peer.number;
        received.at = Clock::now();

        std::vector<std::pair<int, std::string>> pushes;
        std::string reply;
        {
            std::lock_guard lock(mutex);
            log.push_back(received);
            changed.notify_all();
            if (silent)
                return;
            Json id = received.id;
            auto fault = std::find_if(faults.begin(), faults.end(),
                [&](const Fault& f) { return f.action.empty() || f.action == received.action; });
            if (fault != faults.end()) {
                Fault taken = *fault;
                faults.erase(fault);
                if (taken.raw) {
                    std::lock_guard out(peer.outbox_mutex);
                    peer.outbox += *taken.raw;
                    return;
                }
                if (taken.error) {
                    std::lock_guard out(peer.outbox_mutex);
                    peer.outbox
                        += frame(Json { { "id", id }, { "ok", false }, { "error", *taken.error } }.dump());
                    return;
                }
                if (taken.id)
                    id = *taken.id;
            }
            auto answer = dispatch(received, peer.number, pushes);
            Json out = answer ? Json { { "id", id }, { "ok", true }, { "data", *answer } }
                              : Json { { "id", id }, { "ok", false }, { "error", answer.error() } };
            reply = frame(out.dump());
        }
        {
            std::lock_guard out(peer.outbox_mutex);
            peer.outbox += reply;
        }
        for (const auto& [connection, bytes] : pushes)
            queue(connection, bytes);
    }

    // The room and member that hold `token`.
    std::pair<Room*, Member*> find_member(const Json& token)
    {
        if (!token.is_string())
            return { nullptr, nullptr };
        for (auto& room : rooms) {
            for (auto& member : room.members) {
                if (member.token == token.get<std::string>())
                    return { &room, &member };
            }
        }
        return { nullptr, nullptr };
    }

    Json member_json(const Member& member) const
    {
        return Json { { "id", member.id }, { "name", member.name }, { "mapId", member.map_id },
            { "floor", member.floor }, { "mode", member.mode }, { "position", member.position },
            { "positionPaused", member.position_paused } };
    }

    Json view(const Room& room, const Member& self) const
    {
        Json members = Json::array();
        Json pending = Json::array();
        std::optional<std::vector<std::string>> common;
        for (const auto& member : room.members) {
            if (member.accepted) {
                members.push_back(member_json(member));
                std::vector<std::string> shared;
                for (const auto& quest : member.shared_quests)
                    if (quest.is_string())
                        shared.push_back(quest.get<std::string>());
                if (!common) {
                    common = shared;
                } else {
                    std::erase_if(*common, [&](const std::string& quest) {
                        return std::find(shared.begin(), shared.end(), quest) == shared.end();
                    });
                }
            } else if (self.id == room.owner) {
                pending.push_back(Json { { "id", member.id }, { "name", member.name } });
            }
        }
        return Json { { "status", self.accepted ? "online" : "pending" }, { "roomId", room.id },
            { "code", room.code }, { "selfId", self.id }, { "members", members },
            { "pendingRequests", pending }, { "chat", room.chat }, { "pins", room.pins },
            { "target", room.target }, { "commonQuests", common ? Json(*common) : Json::array() },
            { "token", self.token } };
    }

    // Every other member of the room gets its new view.
    void push_others(const Room& room, const Member* except, std::vector<std::pair<int, std::string>>& pushes)
    {
        for (const auto& member : room.members) {
            if (&member == except || member.connection == 0)
                continue;
            pushes.emplace_back(member.connection,
                frame(Json { { "type", "state" }, { "data", view(room, member) } }.dump()));
        }
    }

    std::string client_token(const Json& body)
    {
        if (body.is_object() && body.contains("clientToken") && body["clientToken"].is_string())
            return body["clientToken"].get<std::string>();
        return random_text(64, "0123456789abcdef");
    }

    std::string name_of(const Json& body)
    {
        if (body.is_object() && body.contains("name") && body["name"].is_string())
            return body["name"].get<std::string>();
        return "Player";
    }

    std::expected<Json, std::string> dispatch(
        const Received& request, int connection, std::vector<std::pair<int, std::string>>& pushes)
    {
        const Json& body = request.body;
        const std::string& action = request.action;
        if (action == "ping" || action == "presence")
            return Json::object();
        if (action == "create" || action == "join") {
            std::string token = client_token(body);
            if (auto [room, member] = find_member(token); member) {
                // A pending join or create sent again: the same member, as it stands.
                member->connection = connection;
                return view(*room, *member);
            }
            Member member;
            member.id = "member-" + std::to_string(next_member++);
            member.name = name_of(body);
            member.token = token;
            member.connection = connection;
            if (action == "create") {
                Room room;
                room.id = "room-" + std::to_string(next_room++);
                room.code = random_text(6, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
                room.owner = member.id;
                if (body.is_object() && body.contains("seedPins") && body["seedPins"].is_array())
                    room.pins = body["seedPins"];
                if (body.is_object() && body.contains("seedTarget"))
                    room.target = body["seedTarget"];
                room.members.push_back(member);
                rooms.push_back(std::move(room));
                return view(rooms.back(), rooms.back().members.back());
            }
            Json code = body.is_object() && body.contains("code") ? body["code"] : Json(nullptr);
            auto room = std::find_if(
                rooms.begin(), rooms.end(), [&](const Room& r) { return text_is(code, r.code); });
            if (room == rooms.end())
                return std::unexpected("roomNotFound");
            member.accepted = !options.approve_joins;
            room->members.push_back(member);
            push_others(*room, &room->members.back(), pushes);
            return view(*room, room->members.back());
        }
        auto [room, member] = find_member(request.token);
        if (action == "leave") {
            if (!member)
                return Json { { "status", "offline" } };
            std::string id = member->id;
            room->members.remove_if([&](const Member& m) { return m.id == id; });
            if (room->members.empty()
                || std::none_of(
                    room->members.begin(), room->members.end(), [](const Member& m) { return m.accepted; }))
                rooms.remove_if([&](const Room& r) { return &r == room; });
            else
                push_others(*room, nullptr, pushes);
            return Json { { "status", "offline" } };
        }
        if (action != "sync" && action != "action")
            return std::unexpected("unknownAction");
        if (!member)
            return std::unexpected("sessionExpired");
        member->connection = connection;
        if (!member->accepted)
            return view(*room, *member);
        if (!body.is_object())
            return std::unexpected("invalidBody");
        if (action == "sync") {
            member->map_id = body.value("mapId", Json(nullptr));
            member->floor = body.value("floor", Json(nullptr));
            member->mode = body.value("mode", Json(nullptr));
            member->position = body.value("position", Json(nullptr));
            member->position_paused = body.value("positionPaused", Json(false)).is_boolean()
                && body["positionPaused"].get<bool>();
            Json quests = body.value("quests", Json::object());
            member->shared_quests
                = quests.is_object() && quests.contains("shared") && quests["shared"].is_array()
                ? quests["shared"]
                : Json::array();
            push_others(*room, member, pushes);
            return view(*room, *member);
        }
        Json kind = body.value("action", Json(nullptr));
        if (text_is(kind, "upsertPin")) {
            Json pin = body.value("pin", Json(nullptr));
            if (!pin.is_object() || !pin.contains("id"))
                return std::unexpected("invalidAction");
            auto& pins = room->pins;
            auto same = std::find_if(pins.begin(), pins.end(),
                [&](const Json& p) { return p.value("id", Json(nullptr)) == pin["id"]; });
            if (same != pins.end())
                *same = pin;
            else
                pins.push_back(pin);
        } else if (text_is(kind, "removePin")) {
            Json id = body.value("pinId", Json(nullptr));
            auto& pins = room->pins;
            pins.erase(std::remove_if(pins.begin(), pins.end(),
                           [&](const Json& p) { return p.value("id", Json(nullptr)) == id; }),
                pins.end());
        } else if (text_is(kind, "target")) {
            room->target = body.value("target", Json(nullptr));
        } else if (text_is(kind, "chat")) {
            Json text = body.value("text", Json(nullptr));
            if (!text.is_string() || text.get<std::string>().size() > 500)
                return std::unexpected("invalidAction");
            room->chat.push_back(Json { { "id", "chat-" + std::to_string(room->next_chat++) },
                { "memberId", member->id }, { "name", member->name }, { "text", text } });
            if (room->chat.size() > 100)
                room->chat.erase(room->chat.begin());
        } else if (text_is(kind, "accept") || text_is(kind, "decline")) {
            if (member->id != room->owner)
                return std::unexpected("notOwner");
            Json id = body.value("requestId", Json(nullptr));
            auto waiting = std::find_if(room->members.begin(), room->members.end(),
                [&](const Member& m) { return !m.accepted && text_is(id, m.id); });
            if (waiting == room->members.end())
                return std::unexpected("requestNotFound");
            if (text_is(kind, "accept"))
                waiting->accepted = true;
            else
                room->members.erase(waiting);
        } else {
            return std::unexpected("invalidAction");
        }
        push_others(*room, member, pushes);
        return view(*room, *member);
    }
};

std::expected<Certificate, std::string> make_certificate()
{
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert)
        return std::unexpected("key generation failed");
    X509_set_version(cert.get(), 2);
    unsigned char serial_bytes[8];
    RAND_bytes(serial_bytes, sizeof serial_bytes);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
        static_cast<long>(serial_bytes[0] & 0x7f) << 24 | serial_bytes[1] << 16 | serial_bytes[2] << 8
            | serial_bytes[3]);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    auto* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX extension_context;
    X509V3_set_ctx_nodb(&extension_context);
    X509V3_set_ctx(&extension_context, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (auto* extension = X509V3_EXT_conf_nid(
            nullptr, &extension_context, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost")) {
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return std::unexpected("signing failed");

    Certificate out;
    Bio cert_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.get(), cert.get());
    out.certificate_pem = bio_text(cert_bio.get());
    Bio key_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(key_bio.get());
    out.fingerprint = fingerprint_of(cert.get());
    return out;
}

std::expected<Certificate, std::string> certificate_from_pem(std::string certificate_pem, std::string key_pem)
{
    Bio bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return std::unexpected("not a PEM certificate");
    Certificate out { std::move(certificate_pem), std::move(key_pem), fingerprint_of(cert.get()) };
    return out;
}

std::string frame(const std::string& payload)
{
    auto size = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out += static_cast<char>(size >> 24);
    out += static_cast<char>(size >> 16);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size);
    return out + payload;
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options)
{
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (options.certificate) {
        impl->certificate = *options.certificate;
    } else {
        auto made = make_certificate();
        if (!made)
            return std::unexpected(made.error());
        impl->certificate = *made;
    }
    impl->context.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(impl->context.get(), TLS1_2_VERSION);
    Bio cert_bio(BIO_new_mem_buf(impl->certificate.certificate_pem.data(),
        static_cast<int>(impl->certificate.certificate_pem.size())));
    Bio key_bio(BIO_new_mem_buf(
        impl->certificate.key_pem.data(), static_cast<int>(impl->certificate.key_pem.size())));
    Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key || SSL_CTX_use_certificate(impl->context.get(), cert.get()) != 1
        || SSL_CTX_use_PrivateKey(impl->context.get(), key.get()) != 1)
        return std::unexpected("certificate not usable");
    impl->deadline = Clock::now() + options.lifetime;
    if (auto listening = impl->listen_on(options.port); !listening)
        return std::unexpected(listening.error());
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Server::~Server() = default;

std::uint16_t Server::port() const { return m_impl->bound_port; }

std::string Server::address() const
{
    return (m_impl->options.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
}

const std::string& Server::fingerprint() const { return m_impl->certificate.fingerprint; }
const Certificate& Server::certificate() const { return m_impl->certificate; }

void Server::fail_next(std::string action, Json error)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back(Fault { std::move(action), std::move(error), std::nullopt, std::nullopt });
}

void Server::send_raw_next(std::string action, std::string bytes)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back(Fault { std::move(action), std::nullopt, std::move(bytes), std::nullopt });
}

void Server::reply_with_id_next(std::string action, Json id)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back(Fault { std::move(action), std::nullopt, std::nullopt, std::move(id) });
}

void Server::set_silent(bool silent)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->silent = silent;
}

void Server::kill() { m_impl->kill(); }

std::expected<void, std::string> Server::resume()
{
    m_impl->kill();
    return m_impl->listen_on(m_impl->bound_port);
}

void Server::push_to(const std::string& token)
{
    std::vector<std::pair<int, std::string>> pushes;
    {
        std::lock_guard lock(m_impl->mutex);
        auto [room, member] = m_impl->find_member(Json(token));
        if (!member)
            return;
        pushes.emplace_back(member->connection,
            frame(Json { { "type", "state" }, { "data", m_impl->view(*room, *member) } }.dump()));
    }
    for (const auto& [connection, bytes] : pushes)
        m_impl->queue(connection, bytes);
}

std::vector<Received> Server::received() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::vector<Received> Server::received(const std::string& action) const
{
    std::vector<Received> out;
    for (auto& each : received())
        if (each.action == action)
            out.push_back(each);
    return out;
}

bool Server::wait_for(
    std::function<bool(const std::vector<Received>&)> check, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return check(m_impl->log); });
}

int Server::connections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->accepted;
}

Json Server::room(const std::string& code) const
{
    std::lock_guard lock(m_impl->mutex);
    for (const auto& room : m_impl->rooms) {
        if (room.code != code)
            continue;
        for (const auto& member : room.members)
            if (member.id == room.owner)
                return m_impl->view(room, member);
    }
    return nullptr;
}

}
