#include "base/kept_files.h"
#include "base/result.h"
#include "group_transport/group_transport.h"

#include "base/error.h"
#include "base/guarded.h"
#include "base/sha256.h"
#include "client_config/client_config.h"
#include "platform/protected_file.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace group_transport {

namespace {

    using Clock = std::chrono::steady_clock;

    constexpr std::string_view kUnavailable = "group.unavailable";

    auto unavailable() { return base::error_message(kUnavailable); }

    int milliseconds_left(Clock::time_point deadline)
    {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
    }

    // The socket under a session and the moment its current operation must give up. The socket is
    // non-blocking: TLS reads until a record is complete, so only a deadline for the whole
    // operation, not a time-out per receive, bounds it against a peer that trickles bytes.
    struct Link {
        int fd = -1;
        Clock::time_point deadline {};
    };

    // Waits for `events` on the link until its deadline; false when it passed first.
    bool wait_for(const Link& link, short events)
    {
        while (true) {
            pollfd waiting { link.fd, events, 0 };
            int ready = ::poll(&waiting, 1, milliseconds_left(link.deadline));
            if (ready == 0)
                return false;
            // Ready, or a failed poll that the next send or receive reports.
            if (ready > 0 || errno != EINTR)
                return true;
        }
    }

    // A socket BIO whose sends never raise SIGPIPE (a peer that has reset the connection gives an
    // error instead) and whose reads and writes wait no later than the link's deadline; past it
    // they report "retry" as a non-blocking socket does.
    int link_write(BIO* bio, const char* data, int size)
    {
        auto* link = static_cast<Link*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        while (true) {
            ssize_t sent
                = ::send(link->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0)
                return static_cast<int>(sent);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            if (Clock::now() >= link->deadline || !wait_for(*link, POLLOUT)) {
                BIO_set_retry_write(bio);
                return -1;
            }
        }
    }

    int link_read(BIO* bio, char* data, int size)
    {
        auto* link = static_cast<Link*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        while (true) {
            ssize_t received = ::recv(link->fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
            if (received >= 0)
                return static_cast<int>(received);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            if (Clock::now() >= link->deadline || !wait_for(*link, POLLIN)) {
                BIO_set_retry_read(bio);
                return -1;
            }
        }
    }

    int link_puts(BIO* bio, const char* text)
    {
        return link_write(bio, text, static_cast<int>(std::strlen(text)));
    }

    long link_control(BIO* bio, int command, long, void*)
    {
        switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_C_GET_FD:
            return static_cast<Link*>(BIO_get_data(bio))->fd;
        default:
            return 0;
        }
    }

    int link_create(BIO* bio)
    {
        BIO_set_init(bio, 1);
        return 1;
    }

    const BIO_METHOD* link_method()
    {
        static BIO_METHOD* method = [] {
            BIO_METHOD* made = BIO_meth_new(
                BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "group transport socket");
            if (made
                && (BIO_meth_set_write(made, link_write) != 1 || BIO_meth_set_read(made, link_read) != 1
                    || BIO_meth_set_puts(made, link_puts) != 1 || BIO_meth_set_ctrl(made, link_control) != 1
                    || BIO_meth_set_create(made, link_create) != 1)) {
                BIO_meth_free(made);
                made = nullptr;
            }
            return made;
        }();
        return method;
    }

    // One open TLS session and what has been read from it.
    struct Session {
        int fd = -1;
        SSL* ssl = nullptr;
        // Owned here, used by the BIO of `ssl`.
        std::unique_ptr<Link> link;
        std::string server;
        std::string buffer;
        // The last state the server pushed and nobody has taken yet. Kept as a value and a flag
        // rather than std::optional<Value>: GCC 12 at -O2 warns that the optional's destructor
        // reads the json's type uninitialised, which it does not.
        Value pending;
        bool has_pending = false;
        std::uint64_t last_id = 0;

        Session() = default;
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
        Session(Session&& other) noexcept { *this = std::move(other); }
        Session& operator=(Session&& other) noexcept
        {
            if (this != &other) {
                close();
                fd = std::exchange(other.fd, -1);
                ssl = std::exchange(other.ssl, nullptr);
                link = std::move(other.link);
                server = std::move(other.server);
                buffer = std::move(other.buffer);
                pending = std::exchange(other.pending, Value {});
                has_pending = std::exchange(other.has_pending, false);
                last_id = other.last_id;
                other.server.clear();
                other.buffer.clear();
                other.last_id = 0;
            }
            return *this;
        }
        ~Session() { close(); }

        bool open() const { return ssl != nullptr; }

        void keep_pending(Value state)
        {
            pending = std::move(state);
            has_pending = true;
        }
        void drop_pending()
        {
            pending = Value {};
            has_pending = false;
        }
        std::optional<Value> take_pending()
        {
            if (!std::exchange(has_pending, false))
                return std::nullopt;
            return std::exchange(pending, Value {});
        }

        void close()
        {
            if (ssl)
                SSL_free(ssl);
            if (fd >= 0)
                ::close(fd);
            ssl = nullptr;
            link.reset();
            fd = -1;
            server.clear();
            // Its room too, which one large frame may have grown.
            std::string().swap(buffer);
            drop_pending();
            last_id = 0;
        }
    };

    // One read from the session at most, waiting no later than `deadline`: a frame, nothing yet,
    // or "group.unavailable".
    Result<std::optional<Frame>> read_frame(Session& session, Clock::time_point deadline)
    {
        auto taken = take_frame(session.buffer);
        if (!taken || *taken)
            return taken;
        session.link->deadline = deadline;
        char chunk[kMaxReadBytes];
        ERR_clear_error();
        errno = 0;
        int read = SSL_read(session.ssl, chunk, sizeof chunk);
        if (read <= 0) {
            int error = SSL_get_error(session.ssl, read);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return std::optional<Frame> {};
            if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return std::optional<Frame> {};
            return unavailable();
        }
        session.buffer.append(chunk, static_cast<std::size_t>(read));
        return take_frame(session.buffer);
    }

    // The whole of `bytes` written before `deadline`, or false.
    bool write_all(Session& session, std::string_view bytes, Clock::time_point deadline)
    {
        session.link->deadline = deadline;
        while (!bytes.empty()) {
            ERR_clear_error();
            int written = SSL_write(session.ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (written <= 0) {
                int error = SSL_get_error(session.ssl, written);
                bool again = error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ
                    || (error == SSL_ERROR_SYSCALL && errno == EINTR);
                if (again && Clock::now() < deadline)
                    continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // A non-blocking TCP connection to one of the resolved addresses within the time left, or -1.
    int connect_within(const std::vector<Address>& addresses, Clock::time_point deadline)
    {
        for (const Address& address : addresses) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return -1;
            int fd
                = ::socket(address.family, address.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol);
            if (fd < 0)
                continue;
            int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                static_cast<socklen_t>(address.bytes.size()));
            if (connected != 0 && errno == EINPROGRESS) {
                pollfd waiting { fd, POLLOUT, 0 };
                int error = 0;
                socklen_t length = sizeof error;
                if (::poll(&waiting, 1, static_cast<int>(left.count())) == 1
                    && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                    connected = 0;
            }
            if (connected == 0)
                return fd;
            ::close(fd);
        }
        return -1;
    }

    std::optional<std::string> certificate_digest(SSL* ssl)
    {
        X509* certificate = SSL_get1_peer_certificate(ssl);
        if (!certificate)
            return std::nullopt;
        unsigned char* der = nullptr;
        int size = i2d_X509(certificate, &der);
        X509_free(certificate);
        if (size <= 0)
            return std::nullopt;
        std::string digest
            = base::sha256_hex(std::span<const unsigned char>(der, static_cast<std::size_t>(size)));
        OPENSSL_free(der);
        return digest;
    }

    // The address a session is opened to, resolved.
    struct Destination {
        std::string normalised;
        // Without brackets, as TLS names it.
        std::string host;
        std::vector<Address> addresses;
    };

    // One run of the resolver, shared by the thread that runs it and whoever waits for it, so that
    // a waiter may give up while the run goes on.
    struct Lookup {
        std::string host;
        std::string port;
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::vector<Address> addresses;

        bool is_done()
        {
            std::lock_guard hold(mutex);
            return done;
        }
    };

}

std::vector<Address> system_resolver(const std::string& host, const std::string& port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    std::vector<Address> out;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &resolved) != 0)
        return out;
    for (const addrinfo* each = resolved; each; each = each->ai_next) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(each->ai_addr);
        out.push_back(Address { each->ai_family, each->ai_socktype, each->ai_protocol,
            std::vector<unsigned char>(bytes, bytes + each->ai_addrlen) });
    }
    ::freeaddrinfo(resolved);
    return out;
}

struct Connection::Impl {
    std::filesystem::path trust_store;
    std::string pin;
    FirstUse first_use = FirstUse::refused;
    Limits limits;
    Resolver resolver;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context { nullptr, SSL_CTX_free };
    base::Guarded<Session> session;
    // The resolver's run in progress or last finished. At most one runs per connection: a
    // resolver that never returns holds one thread, not one per request.
    std::mutex lookup_mutex;
    std::shared_ptr<Lookup> lookup;

    // The server's addresses within the connect limit, or "group.unavailable". Called with no
    // lock of the session held.
    Result<Destination> resolve(std::string_view server)
    {
        auto normalised = TRY(client_config::group_server_address(server));
        std::size_t colon = normalised.rfind(':');
        if (colon == std::string::npos)
            return base::error_message("group.invalidServer");
        std::string host = normalised.substr(0, colon);
        std::string port = normalised.substr(colon + 1);
        while (!host.empty() && host.front() == '[')
            host.erase(host.begin());
        while (!host.empty() && host.back() == ']')
            host.pop_back();

        auto deadline = Clock::now() + limits.connect;
        std::shared_ptr<Lookup> waiting;
        {
            std::lock_guard hold(lookup_mutex);
            if (lookup && !lookup->is_done()) {
                // Still stuck on an earlier name: no second thread for another one.
                if (lookup->host != host || lookup->port != port)
                    return unavailable();
                waiting = lookup;
            } else {
                waiting = std::make_shared<Lookup>();
                waiting->host = host;
                waiting->port = port;
                try {
                    std::thread([run = waiting, resolve = resolver] {
                        std::vector<Address> found;
                        try {
                            found = resolve(run->host, run->port);
                        } catch (...) {
                            found.clear();
                        }
                        std::lock_guard hold(run->mutex);
                        run->addresses = std::move(found);
                        run->done = true;
                        run->finished.notify_all();
                    }).detach();
                } catch (const std::system_error&) {
                    return unavailable();
                }
                lookup = waiting;
            }
        }
        std::unique_lock hold(waiting->mutex);
        if (!waiting->finished.wait_until(hold, deadline, [&] { return waiting->done; })
            || waiting->addresses.empty())
            return unavailable();
        return Destination { std::move(normalised), std::move(host), waiting->addresses };
    }

    Result<Session> open_session(std::string_view server, const Destination& destination)
    {
        const std::string& normalised = destination.normalised;
        const std::string& host = destination.host;
        int fd = connect_within(destination.addresses, Clock::now() + limits.connect);
        if (fd < 0)
            return unavailable();

        Session fresh;
        fresh.fd = fd;
        int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        if (!context || !link_method())
            return unavailable();
        fresh.link = std::make_unique<Link>(Link { fd, Clock::now() + limits.socket });
        fresh.ssl = SSL_new(context.get());
        if (!fresh.ssl)
            return unavailable();
        BIO* bio = BIO_new(link_method());
        if (!bio)
            return unavailable();
        BIO_set_data(bio, fresh.link.get());
        SSL_set_bio(fresh.ssl, bio, bio);
        if (SSL_set_tlsext_host_name(fresh.ssl, host.c_str()) != 1)
            return unavailable();
        // One deadline for the whole handshake, however the peer paces its bytes.
        while (true) {
            ERR_clear_error();
            int done = SSL_connect(fresh.ssl);
            if (done == 1)
                break;
            int error = SSL_get_error(fresh.ssl, done);
            bool again = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            if (!again || Clock::now() >= fresh.link->deadline)
                return unavailable();
        }
        auto presented = certificate_digest(fresh.ssl);
        if (!presented)
            return unavailable();

        TrustStore store;
        if (auto bytes = platform::read_protected_file(trust_store, base::kept::group_trust.name())) {
            if (auto parsed = parse_trust_store(*bytes))
                store = std::move(*parsed);
        }
        std::optional<std::string> stored;
        if (auto found = store.find(normalised); found != store.end())
            stored = found->second;
        auto update = TRY(check_identity(pin, stored, *presented));
        if (update) {
            store[normalised] = *presented;
            if (!platform::write_protected_file(trust_store, kTrustStoreRole, serialize_trust_store(store)))
                return base::error_message("group.saveSession");
        }

        fresh.server = std::string(server);
        return fresh;
    }

    Result<Value> exchange(
        Session& open, std::string_view action, const std::optional<std::string>& token, const Value& body)
    {
        std::uint64_t id = open.last_id + 1;
        Value request = Value::object();
        request["action"] = std::string(action);
        request["body"] = body;
        request["id"] = id;
        request["token"] = token ? Value(*token) : Value(nullptr);
        std::string payload;
        try {
            payload = base::json::to_text(request);
        } catch (...) {
            return unavailable();
        }
        if (payload.size() > kMaxRequestPayload)
            return base::error_message("group.invalidRequest");
        open.last_id = id;

        auto size = static_cast<std::uint32_t>(payload.size());
        const char header[4] = { static_cast<char>(size >> 24), static_cast<char>(size >> 16),
            static_cast<char>(size >> 8), static_cast<char>(size) };
        auto written_by = Clock::now() + limits.socket;
        if (!write_all(open, std::string_view(header, 4), written_by)
            || !write_all(open, payload, written_by))
            return unavailable();

        auto deadline = Clock::now() + limits.reply;
        while (Clock::now() < deadline) {
            auto frame = TRY(read_frame(open, deadline));
            if (!frame)
                continue;
            if (frame->state_push) {
                open.keep_pending(std::move(frame->data));
                continue;
            }
            if (frame->id != id)
                continue;
            if (frame->ok) {
                open.drop_pending();
                return std::move(frame->data);
            }
            auto code = valid_error_code(frame->error);
            if (!code)
                return unavailable();
            return std::unexpected("group." + *code);
        }
        return unavailable();
    }
};

Connection::Connection(
    std::filesystem::path trust_store, std::string pin, FirstUse first_use, Limits limits, Resolver resolver)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->resolver = std::move(resolver);
    m_impl->trust_store = std::move(trust_store);
    m_impl->pin = std::move(pin);
    m_impl->first_use = first_use;
    m_impl->limits = limits;
    m_impl->context.reset(SSL_CTX_new(TLS_client_method()));
    if (m_impl->context) {
        SSL_CTX_set_min_proto_version(m_impl->context.get(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_impl->context.get(), TLS1_3_VERSION);
        // The certificate digest is the whole identity check; see check_identity.
        SSL_CTX_set_verify(m_impl->context.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(m_impl->context.get(), SSL_MODE_AUTO_RETRY);
    }
}

Connection::~Connection() = default;

Result<Value> Connection::request(std::string_view server, std::string_view action,
    const std::optional<std::string>& token, const Value& body)
{
    std::optional<Destination> destination;
    for (;;) {
        {
            auto locked = m_impl->session.lock();
            if (!locked)
                return unavailable();
            Session& open = **locked;
            if (!open.open() || open.server != server) {
                if (m_impl->pin.empty() && m_impl->first_use == FirstUse::refused)
                    return unavailable();
                if (destination) {
                    // A failure here leaves a session to another server as it was.
                    auto fresh = TRY(m_impl->open_session(server, *destination));
                    open = std::move(fresh);
                }
            }
            if (open.open() && open.server == server) {
                auto answer = m_impl->exchange(open, action, token, body);
                if (!answer && answer.error() == kUnavailable)
                    open.close();
                return answer;
            }
        }
        // The name is looked up with the lock released, so that the poll and is_open answer
        // meanwhile; when a session to the server has opened by then, it is used instead.
        destination = TRY(m_impl->resolve(server));
    }
}

std::optional<Value> Connection::take_pushed_state(std::size_t max_frames)
{
    auto locked = m_impl->session.lock();
    if (!locked)
        return std::nullopt;
    Session& open = **locked;
    if (open.open()) {
        for (std::size_t i = 0; i < max_frames; ++i) {
            auto frame = read_frame(open, Clock::now() + m_impl->limits.idle_read);
            if (!frame) {
                open.close();
                return std::nullopt;
            }
            if (!*frame)
                break;
            if ((*frame)->state_push)
                open.keep_pending(std::move((*frame)->data));
        }
    }
    return open.take_pending();
}

bool Connection::is_open() const
{
    auto locked = m_impl->session.read();
    return locked && (*locked)->open();
}

}
