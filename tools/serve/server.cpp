/*
 * Runs a listening socket and its sessions on one thread. open() binds, run() starts the thread
 * and the accepting, and stop() ends both from another thread. Each accepted socket becomes an
 * HttpSession, kept alive by the handlers waiting on it: read() takes a head, onHeader() either
 * gives it to the site or goes on to onRead(), and the site's answer through respond() leads to
 * the next read() or to close(). Sessions share the listener's connection count, request bucket
 * and log counters without a lock, which holds because they run on that thread.
 */
#include "serve/server.hpp"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <limits>

#include <boost/asio/post.hpp>

#include "platform/system/thread_name.hpp"
#include "serve/admission.hpp"

namespace serve {

using namespace names;

namespace {

constexpr int kLogLinesPerSecond = 10;

std::string localAddressOf(const tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    return ec ? std::string() : local.address().to_string();
}

}  // namespace

Listener::Listener(const char* name, Site& site, std::function<void()> onRing, std::chrono::nanoseconds rest)
    : name_(name), site_(site), doorbell(ioc, std::move(onRing), rest) {}

Listener::~Listener() = default;

bool Listener::open(const std::string& option, const std::string& host, int port, std::vector<std::string> origins,
                    std::string& error) {
    host_ = host;
    origins_ = std::move(origins);
    try {
        tcp::resolver resolver(ioc);
        // Only IPv4 is resolved, and the first address found is the one bound.
        const auto found = resolver.resolve(tcp::v4(), host, std::to_string(port), tcp::resolver::passive);
        const tcp::endpoint endpoint = found.begin()->endpoint();
        acceptor_.open(endpoint.protocol());
#ifndef _WIN32
        // On Windows the same option would let another program take the port.
        acceptor_.set_option(asio::socket_base::reuse_address(true));
#endif
        acceptor_.bind(endpoint);
        acceptor_.listen(asio::socket_base::max_listen_connections);
        // Read back from the socket, since `host` may be a name and port 0 lets the system choose;
        // originAllowed() and address() need the real values.
        boundText_ = acceptor_.local_endpoint().address().to_string();
        boundPort_ = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        error = option + " " + host + ":" + std::to_string(port) + ": " + e.code().message();
        return false;
    }
    if (!doorbell.open(error)) {
        error = option + ": " + error;
        return false;
    }
    return true;
}

// Needs a successful open(). The bucket's clock is set and the first accept queued before the
// thread exists, so nothing here races with it.
void Listener::run() {
    requests.start(platform::monotonicNs());
    // Keeps ioc.run() from returning while no handler is pending; stop() lets go of it.
    work_.emplace(ioc.get_executor());
    acceptEach(
        acceptor_, connections,
        [this](tcp::socket socket) { std::make_shared<HttpSession>(*this, std::move(socket))->read(); },
        [this](std::size_t open) { site_.full(open); });
    thread_ = std::thread([this] {
        const std::string threadName = std::string("tap ") + name_;
        platform::nameThisThread(threadName.c_str());
        // An exception leaves run() without stopping the io_context, so it can simply be called
        // again; a normal return ends the thread.
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                // One connection's trouble (memory, most likely) ends that
                // connection's handler only; serving goes on.
                std::fprintf(stderr, "trackosc-tap: %s: %s\n", name_, e.what());
            }
        }
    });
}

// Does nothing when the thread never ran or was already joined. It waits for the server's thread,
// so it must be called from another one.
void Listener::stop(const std::function<void()>& closeClients) {
    if (!thread_.joinable()) return;
    // The sockets and sessions belong to the server's thread, so the closing is done there.
    // Capturing `closeClients` by reference holds because join() below outlasts the handler.
    asio::post(ioc, [this, &closeClients] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        doorbell.close();
        closeClients();
        work_.reset();
        // run() returns even though reads or timers are still pending; their handlers are not
        // called, and the sessions they hold stay until the io_context is destroyed.
        ioc.stop();
    });
    thread_.join();
}

std::string Listener::address() const { return "http://" + boundText_ + ":" + std::to_string(boundPort_) + "/"; }

// With 13 calls in one second, ten are printed and three counted; the count appears with the first
// call in a later second. A line longer than 511 characters is cut.
void Listener::log(const char* pattern, ...) {
    const std::int64_t second = platform::monotonicNs() / 1000000000;
    if (second != logSecond_) {
        if (logSuppressed_ > 0)
            std::fprintf(stderr, "trackosc-tap: %s: %d more such lines left out\n", name_, logSuppressed_);
        logSecond_ = second;
        logLines_ = logSuppressed_ = 0;
    }
    if (++logLines_ > kLogLinesPerSecond) {
        ++logSuppressed_;
        return;
    }
    char line[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    std::fprintf(stderr, "trackosc-tap: %s: %s\n", name_, line);
}

HttpSession::HttpSession(Listener& listener, tcp::socket&& socket) : listener_(listener), stream_(std::move(socket)) {
    // The order matters: localAddress() returns the first entry, which is empty when the socket
    // cannot tell.
    ownNames_ = {localAddressOf(stream_.socket()), listener_.host()};
    boost::system::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? "?" : peer.address().to_string();
}

HttpSession::~HttpSession() {
    // An upgraded connection is still open, and the WebSocket that took it over lowers the count
    // in its own destructor.
    if (!upgraded_) --listener_.connections;
}

void HttpSession::read() {
    // A parser reads one message only, so each request gets a new one; `buffer_` stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderBytes);
    // Bodies are judged once the head is in (onHeader): only a site's
    // write may have one, and a write is refused for what its head says
    // before its size.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(requests_ == 0 ? kRequestTime : kIdleTime);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::close() { closeStream(stream_); }

void HttpSession::onHeader(beast::error_code ec) {
    if (ec) return onRead(ec);
    // A site that takes the body is given the head alone, and nothing more is read until it calls
    // readBody().
    if (listener_.site().takesBody(parser_->get())) {
        if (admitted(parser_->get())) listener_.site().handleHead(*this, parser_->get());
        return;
    }
    const auto length = parser_->content_length();
    // A chunked body declares no length beforehand, so it is refused outright; "Content-Length: 0"
    // passes.
    if (parser_->chunked() || (length && *length > 0))
        return refuse(http::status::payload_too_large, "no body expected\n");
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) { self->onRead(e); });
}

void HttpSession::onRead(beast::error_code ec) {
    if (ec) {
        const std::optional<Refusal> r = refusalOf(ec);
        return r ? refuse(r->status, r->text) : close();
    }
    // release() moves the request out to the site, so the checks have to look at it first.
    if (admitted(parser_->get())) listener_.site().handle(*this, parser_->release());
}

// The rules every site keeps: a page elsewhere cannot reach the tap through
// a browser on this computer by a name of its own (DNS rebinding), and no
// client makes the server answer more than its share.
bool HttpSession::admitted(const http::request_header<>& request) {
    // Counted before the checks, for respondThen() to compare with kRequestsPerConnection. The
    // token is taken before the Host is looked at, so requests with a refused Host use up the
    // bucket too.
    ++requests_;
    if (!listener_.requests.take(platform::monotonicNs())) {
        refuse(http::status::too_many_requests, "too many requests; try again in a second\n");
        return false;
    }
    const auto host = request.find(http::field::host);
    const std::string_view hostText = host == request.end() ? std::string_view() : host->value();
    if (host != request.end() && serve::hostAllowed(hostText, ownNames_)) return true;
    listener_.log("Blocking request with non-local 'Host' %s from %s",
                  host == request.end() ? "(none)" : serve::printable(hostText).c_str(), peer_.c_str());
    refuse(http::status::forbidden, listener_.site().hostRefusal());
    return false;
}

void HttpSession::respond(http::status status, const char* type, std::string body, bool keepAlive, bool headOnly) {
    const std::shared_ptr<Response> response = responseOf(status, type, std::move(body), headOnly);
    listener_.site().decorate(*response);
    respondThen(shared_from_this(), stream_, response, keepAlive, requests_);
}

void HttpSession::refuse(http::status status, const char* text) {
    respond(status, "text/plain; charset=utf-8", text, false, false);
}

bool HttpSession::originAllowed(const http::request_header<>& request) const {
    const auto origin = request.find(http::field::origin);
    std::optional<std::string_view> originText;
    if (origin != request.end()) originText = origin->value();
    return serve::originAllowed(originText, ownNames_, listener_.boundPort(), listener_.origins());
}

// For use from handleHead(), once per request. `done` also runs on failure, with the error set,
// and the request it gets belongs to the session, so it must copy what it keeps.
void HttpSession::readBody(std::size_t limit,
                           std::function<void(beast::error_code, const http::request<http::string_body>&)> done) {
    // Carries the parsed head over to a parser that stores a body. `parser_` is emptied by this,
    // so the head given to handleHead() and contentLength() are not to be used afterwards.
    bodyParser_.emplace(std::move(*parser_));
    // Replaces the unlimited size that read() had set.
    bodyParser_->body_limit(limit);
    http::async_read(stream_, buffer_, *bodyParser_,
                     [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) {
                         done(ec, self->bodyParser_->get());
                     });
}

beast::tcp_stream HttpSession::upgrade() {
    // Passes the duty of lowering the connection count to the stream's new owner; the session must
    // not read or answer after this.
    upgraded_ = true;
    return std::move(stream_);
}

}  // namespace serve
