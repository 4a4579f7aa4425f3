// One HTTP and WebSocket server on a thread of its own, for the tap's page
// (web/) and its OSCQuery server (oscquery/): the listener, the checks each
// request passes before a site sees it, and the sessions. A site keeps only
// what it answers and what it feeds its clients; a refusal reads and is
// logged the same whichever site it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/system/clock.hpp"
#include "serve/doorbell.hpp"
#include "serve/http.hpp"

namespace serve {

// The names the server and its sites write Boost's parts by.
namespace names {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace names

class HttpSession;

// What a site answers, on the server's thread.
class Site {
public:
    virtual ~Site() = default;
    // A request without a body that has passed the checks: the bucket of
    // all clients' requests, and its Host.
    virtual void handle(HttpSession& session, boost::beast::http::request<boost::beast::http::empty_body>&& request) = 0;
    // A request whose body the site reads itself (HttpSession::readBody),
    // once its head has passed the same checks; any other request with a
    // body is refused before them.
    virtual bool takesBody(const boost::beast::http::request_header<>&) const { return false; }
    virtual void handleHead(HttpSession&, const boost::beast::http::request_header<>&) {}
    // The body a refused Host is answered with.
    virtual const char* hostRefusal() const = 0;
    // The site's own headers, on each of its answers.
    virtual void decorate(Response&) const {}
    // A connection beyond kConnections, closed.
    virtual void full(std::size_t) {}
};

class Listener {
public:
    // `name` begins the server's log lines and names its thread ("tap NAME");
    // `onRing` answers the doorbell, after `rest` (serve/doorbell.hpp).
    Listener(const char* name, Site& site, std::function<void()> onRing,
             std::chrono::nanoseconds rest = std::chrono::nanoseconds(0));
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds; on failure `error` says why, after `option` ("--web").
    bool open(const std::string& option, const std::string& host, int port, std::vector<std::string> origins,
              std::string& error);
    // Takes connections, on the server's thread from now on.
    void run();
    bool running() const { return thread_.joinable(); }
    // Closes the listener and the doorbell, then `closeClients` on the
    // server's thread, and ends it.
    void stop(const std::function<void()>& closeClients);

    // From the forwarding thread: `item` into one of the server's
    // hand-offs, or counted in `dropped` when it is full; never waits.
    template <class Queue, class Item>
    bool handOver(Queue& handoff, const Item& item, std::atomic<std::uint64_t>& dropped) {
        if (!handoff.push(item)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        doorbell.ring();
        return true;
    }

    // http://ADDRESS:PORT/
    std::string address() const;
    const std::string& boundText() const { return boundText_; }
    int boundPort() const { return boundPort_; }
    const std::string& host() const { return host_; }
    const std::vector<std::string>& origins() const { return origins_; }
    Site& site() { return site_; }

    // At most ten lines a second, "trackosc-tap: NAME: ..."; the rest counted.
    void log(const char* pattern, ...);

    // The server's thread only, like all below.
    std::size_t connections = 0;  // HTTP and WebSocket together
    RequestBucket requests;

private:
    const char* name_;
    Site& site_;
    std::string host_;
    std::vector<std::string> origins_;
    std::string boundText_;  // the numeric address it listens on
    int boundPort_ = 0;
    std::int64_t logSecond_ = 0;
    int logLines_ = 0, logSuppressed_ = 0;

public:
    // Destroyed before the sites' sets the sessions leave, after the sessions.
    boost::asio::io_context ioc{1};

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc};

public:
    // The forwarding thread's way to the server's.
    Doorbell doorbell;

private:
    std::thread thread_;
};

// A connection until it is upgraded or closed: each request head is bounded
// in size and time, judged, and handed to the site.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Listener& listener, boost::asio::ip::tcp::socket&& socket);
    ~HttpSession();

    void read();
    // respondThen's way out.
    void close();

    void respond(boost::beast::http::status status, const char* type, std::string body, bool keepAlive, bool headOnly);
    // Plain text, and the connection ends.
    void refuse(boost::beast::http::status status, const char* text);
    // A WebSocket upgrade or a site's read from a page of its own origin,
    // or of one the user allowed (--web-origin).
    bool originAllowed(const boost::beast::http::request_header<>& request) const;
    // The length the head handed to handleHead declares, if any.
    std::optional<std::uint64_t> contentLength() const {
        const auto length = parser_->content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }
    // The body of the request handed to handleHead, at most `limit` bytes.
    void readBody(std::size_t limit,
                  std::function<void(boost::beast::error_code, const boost::beast::http::request<boost::beast::http::string_body>&)> done);
    // The connection, for a WebSocket; this session ends.
    boost::beast::tcp_stream upgrade();

    // The address this client reached the server at; empty when unknown.
    const std::string& localAddress() const { return ownNames_[0]; }
    // The client's address.
    const std::string& peer() const { return peer_; }
    Listener& listener() { return listener_; }

private:
    void onHeader(boost::beast::error_code ec);
    void onRead(boost::beast::error_code ec);
    bool admitted(const boost::beast::http::request_header<>& request);

    Listener& listener_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_{kReadBufferBytes};
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> bodyParser_;
    std::vector<std::string> ownNames_;
    std::string peer_;
    int requests_ = 0;
    bool upgraded_ = false;
};

// A WebSocket client of a site's (`Derived`): accepted with the tap's
// settings (serve/http.hpp's setUp), then every message read, each at most
// `messageBytes` and `perSecond` a second; beyond that the client is
// closed. Derived may have tooMany() said first, and received() each
// message, and opened() once the handshake is done.
template <class Derived, class Stream = boost::beast::tcp_stream>
class WebSocket : public std::enable_shared_from_this<Derived> {
public:
    WebSocket(Listener& listener, boost::beast::tcp_stream&& stream, std::size_t messageBytes, int perSecond)
        : listener_(listener), ws_(std::move(stream)), incoming_(messageBytes), messageBytes_(messageBytes),
          perSecond_(perSecond) {}
    ~WebSocket() { --listener_.connections; }

    void close() {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    }

protected:
    void accept(boost::beast::http::request<boost::beast::http::empty_body>&& request) {
        setUp(ws_, messageBytes_);
        ws_.async_accept(request, [self = this->shared_from_this()](boost::beast::error_code ec) {
            if (ec) return;
            self->opened();
            self->readNext();
        });
    }

    void opened() {}
    void tooMany() {}
    void received(bool, std::string_view) {}

    Listener& listener_;
    boost::beast::websocket::stream<Stream> ws_;

private:
    void readNext() {
        ws_.async_read(incoming_, [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            WebSocket& me = *self;
            if (!me.messages_.within(me.perSecond_, platform::monotonicNs())) {
                self->tooMany();
                return self->close();
            }
            const auto data = me.incoming_.data();
            self->received(me.ws_.got_text(), std::string_view(static_cast<const char*>(data.data()), data.size()));
            me.incoming_.consume(me.incoming_.size());
            me.readNext();
        });
    }

    boost::beast::flat_buffer incoming_;
    std::size_t messageBytes_;
    int perSecond_;
    MessageCount messages_;
};

}  // namespace serve
