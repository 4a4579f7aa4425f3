#include "web/server.hpp"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include "common/rate_cap.hpp"
#include "feature/shapes.hpp"
#include "feature/stream_stats.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/thread_name.hpp"
#include "web/doorbell.hpp"
#include "web/http.hpp"
#include "web/json.hpp"
#include "web/page.hpp"
#include "web/random.hpp"
#include "web/rules.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A datagram longer than a hand-off's slot (web/http.hpp) still counts
// for the figures, but reaches no raw feed.

// What one client may cost, beyond the bounds of web/http.hpp.
constexpr std::size_t kClientMessageBytes = 4096;
constexpr int kClientMessagesPerSecond = 50;
constexpr int kLogLinesPerSecond = 10;
// A write's body: a rule's change is some hundred bytes.
constexpr std::size_t kBodyBytes = 4096;
constexpr std::size_t kTokenBytes = 18;  // 144 bits: 24 characters

using Frame = std::shared_ptr<const std::string>;

struct Slot {
    std::int64_t receivedNs;
    std::uint32_t address;
    std::uint16_t port;
    bool whole;  // not truncated by the listener, and fits the slot
    tap::DatagramHold held;
    std::size_t size;
    unsigned char bytes[kSlotBytes];
};

class WsSession;

}  // namespace

struct Server::Impl {
    Settings settings;
    std::string token;
    tap::MapDesk* desk = nullptr;
    std::string boundText;  // numeric address it listens on
    int boundPort = 0;

    // The hand-off, single producer (the forwarding thread), single consumer
    // (the web thread); it never waits and never allocates.
    boost::lockfree::spsc_queue<Slot> handoff{kStreamSlots};
    std::atomic<std::uint64_t> dropped{0};
    boost::lockfree::spsc_queue<map::MapReport> mapHandoff{kMapSlots};
    std::atomic<std::uint64_t> mapsDropped{0};

    // Web thread only from here on.
    tap::StreamStats stats;
    tap::HoldFigures hold;
    std::set<WsSession*> feeds;
    std::size_t connections = 0;
    RequestBucket requests;
    std::int64_t logSecond = 0;
    int logLines = 0, logSuppressed = 0;
    std::int64_t refusedSecond = 0;
    int refusedLeftOut = 0;
    // The /maps frame of one bundle, as its maps' reports come in.
    std::vector<MapText> mapTexts;
    std::string mapsFrame;
    std::uint64_t mapsBundle = 0;
    bool mapsPending = false;

    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer everySecond{ioc};
    // The web thread takes all there is at each ring.
    Doorbell doorbell{ioc, [this] { drain(); }};
    std::thread thread;

    void log(const char* pattern, ...);
    // A refused write, said at most once a second.
    void refusedWrite(int status, const std::string& why, const std::string& peer);
    void accept();
    void drain();
    void deliver(const Slot& slot);
    void deliverMap(const map::MapReport& report);
    void sendMaps();
    void tick();
};

namespace {

std::string localAddressOf(const tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    return ec ? std::string() : local.address().to_string();
}

bool wantsBinary(const RequestTarget& t) { return t.feed == Feed::osc; }

std::string feedName(const RequestTarget& t) {
    std::string name = t.feed == Feed::json    ? "/json"
                       : t.feed == Feed::stats ? "/stats"
                                               : std::string("/") + shapeName(t.shape);
    if (t.maxRate > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "@%g", t.maxRate);
        name += rate;
    }
    return name;
}

std::string peerOf(const tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
}

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(Server::Impl& server, beast::tcp_stream&& stream, const RequestTarget& target)
        : server_(server), ws_(std::move(stream)), target_(target) {
        shown_.peer = peerOf(beast::get_lowest_layer(ws_).socket());
        shown_.feed = feedName(target_);
        if (target_.maxRate > 0) cap_.emplace(target_.maxRate);
    }

    ~WsSession() {
        server_.feeds.erase(this);
        --server_.connections;
    }

    void start(http::request<http::empty_body>&& request) {
        setUp(ws_, kClientMessageBytes);
        ws_.binary(wantsBinary(target_));
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }

    const RequestTarget& target() const { return target_; }
    std::uint64_t dropped() const { return dropped_; }
    // For the stats feed.
    const ClientQueue& shown() {
        shown_.queued = queue_.size();
        shown_.dropped = dropped_;
        return shown_;
    }

    // A frame of this client's feed; at a capped rate only when its slot
    // has come (slots follow each other by the period, as for --to).
    void push(const Frame& frame, std::int64_t nowNs) {
        if (cap_ && !cap_->take(nowNs)) return;
        pushAlways(frame);
    }

    void pushAlways(const Frame& frame) {
        if (queue_.push(frame)) ++dropped_;
        writeNext();
    }

    void close() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void onAccept(beast::error_code ec) {
        if (ec) return;
        server_.feeds.insert(this);
        read();
    }

    // Whatever a client sends is read and let go; only its amount counts.
    void read() {
        ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->incoming_.consume(self->incoming_.size());
            if (!self->messages_.within(kClientMessagesPerSecond, platform::monotonicNs())) {
                self->server_.log("web: closing a WebSocket client that sends more than %d messages a second",
                                  kClientMessagesPerSecond);
                return self->close();
            }
            self->read();
        });
    }

    void writeNext() {
        const Frame* frame = queue_.beginWrite();
        if (frame == nullptr) return;
        ws_.async_write(asio::buffer(**frame), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue_.written();
            if (ec) return self->close();
            self->writeNext();
        });
    }

    Server::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    RequestTarget target_;
    FrameQueue<Frame> queue_;
    std::uint64_t dropped_ = 0;
    ClientQueue shown_;
    std::optional<common::RateCap> cap_;  // set when the feed asks for a rate
    beast::flat_buffer incoming_{kClientMessageBytes};
    MessageCount messages_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Server::Impl& server, tcp::socket&& socket) : server_(server), stream_(std::move(socket)) {
        ownNames_ = {localAddressOf(stream_.socket()), server_.settings.host};
        boost::system::error_code ec;
        const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
        peer_ = ec ? "?" : peer.address().to_string();
    }

    ~HttpSession() {
        if (!upgraded_) --server_.connections;
    }

    void read() {
        parser_.emplace();
        parser_->header_limit(kHeaderBytes);
        // Bodies are judged once the head is in (onHeader): only a write
        // may have one, and a write is refused for its token before its size.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(requests_ == 0 ? kRequestTime : kIdleTime);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    // respondThen's way out.
    void close() { closeStream(stream_); }

private:
    // A write reads its body once its head has passed the checks; every
    // other request has none.
    void onHeader(beast::error_code ec) {
        if (!ec && parser_->get().method() == http::verb::post) return beginWrite();
        if (ec) return onRead(ec);
        const auto length = parser_->content_length();
        if (parser_->chunked() || (length && *length > 0))
            return refuse(http::status::payload_too_large, "no body expected\n");
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code e, std::size_t) {
            self->onRead(e);
        });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            const std::optional<Refusal> r = refusalOf(ec);
            return r ? refuse(r->status, r->text) : close();
        }
        ++requests_;
        if (!server_.requests.take(platform::monotonicNs()))
            return refuse(http::status::too_many_requests, "too many requests; try again in a second\n");
        handle(parser_->release());
    }

    void handle(http::request<http::empty_body>&& request) {
        if (!checkHost(request)) return;
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return refuse(http::status::method_not_allowed, "only GET\n");
        std::optional<RequestTarget> target = parseTarget(request.target());
        if (!target) return refuse(http::status::not_found, "not found\n");
        if (target->kind == RequestTarget::write) return refuse(http::status::method_not_allowed, "only POST\n");
        if (websocket::is_upgrade(request)) {
            if (target->kind == RequestTarget::script) return refuse(http::status::not_found, "not found\n");
            if (target->kind == RequestTarget::page) {
                target = RequestTarget{};
                target->kind = RequestTarget::stream;
            }
            if (!checkOrigin(request)) {
                server_.log("web: Blocking WebSocket from foreign 'Origin' %s (allow it with --web-origin)",
                            printable(request.find(http::field::origin)->value()).c_str());
                return refuse(http::status::forbidden, "Origin not allowed (trackosc-tap --web-origin)\n");
            }
            upgraded_ = true;
            std::make_shared<WsSession>(server_, std::move(stream_), *target)->start(std::move(request));
            return;
        }
        if (target->kind == RequestTarget::stream)
            return respond(http::status::upgrade_required, "text/plain; charset=utf-8",
                           "this address is a WebSocket feed: connect with ws://\n", request.keep_alive(),
                           request.method() == http::verb::head);
        const bool head = request.method() == http::verb::head;
        if (target->kind == RequestTarget::script)
            return respond(http::status::ok, "text/javascript; charset=utf-8", pageScript(), request.keep_alive(), head);
        const Asset& page = pageHtml();
        respond(http::status::ok, page.contentType, std::string(page.data, page.size), request.keep_alive(), head);
    }

    bool checkHost(const http::request_header<>& request) {
        const auto host = request.find(http::field::host);
        const std::string_view hostText = host == request.end() ? std::string_view() : host->value();
        if (host != request.end() && hostAllowed(hostText, ownNames_)) return true;
        server_.log("web: Blocking request with non-local 'Host' %s from %s",
                    host == request.end() ? "(none)" : printable(hostText).c_str(), peer_.c_str());
        refuse(http::status::forbidden, "Host not allowed: open this page as localhost or 127.0.0.1\n");
        return false;
    }

    bool checkOrigin(const http::request_header<>& request) {
        const auto origin = request.find(http::field::origin);
        std::optional<std::string_view> originText;
        if (origin != request.end()) originText = origin->value();
        return originAllowed(originText, ownNames_, server_.boundPort, server_.settings.origins);
    }

    // A write: POST /set or /action with this run's token, from the page's
    // own origin or a program's, its body within the bound.
    void beginWrite() {
        ++requests_;
        if (!server_.requests.take(platform::monotonicNs()))
            return refuse(http::status::too_many_requests, "too many requests; try again in a second\n");
        const http::request_header<>& request = parser_->get();
        if (!checkHost(request)) return;
        const std::optional<RequestTarget> target = parseTarget(request.target());
        if (!target || target->kind != RequestTarget::write) return refuse(http::status::method_not_allowed, "only GET\n");
        if (!checkOrigin(request)) return refuseWrite(http::status::forbidden, "foreign Origin");
        const auto auth = request.find(http::field::authorization);
        std::optional<std::string_view> authText;
        if (auth != request.end()) authText = auth->value();
        if (!bearerMatches(authText, server_.token)) return refuseWrite(http::status::forbidden, "wrong or missing token");
        if (server_.desk == nullptr) return refuseWrite(http::status::not_found, "no --map to change");
        const auto length = parser_->content_length();
        if (length && *length > kBodyBytes) return refuseWrite(http::status::payload_too_large, "body over the bound");
        write_ = target->writes;
        bodyParser_.emplace(std::move(*parser_));
        bodyParser_->body_limit(kBodyBytes);
        http::async_read(stream_, buffer_, *bodyParser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onBody(ec);
        });
    }

    void onBody(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuseWrite(http::status::payload_too_large, "body over the bound");
        if (ec) return close();
        const std::string& body = bodyParser_->get().body();
        keepAlive_ = bodyParser_->get().keep_alive();
        std::string why;
        if (write_ == RequestTarget::Write::action) {
            ActionBody a;
            if (!parseActionBody(body, a, why) || !server_.desk->act(a.action, a.map, a.rule, a.hands, why))
                return refuseWrite(http::status::bad_request, why);
            return respond(http::status::ok, "application/json", "{}", keepAlive_, false);
        }
        SetBody b;
        if (!parseSetBody(body, b, why)) return refuseWrite(http::status::bad_request, why);
        tap::MapChange change{b.map, b.rule, b.key, b.values, b.version};
        // Answered from the loader thread, through the web thread.
        server_.desk->change(std::move(change), [self = shared_from_this()](const tap::MapChangeAnswer& a) {
            asio::post(self->server_.ioc, [self, a] { self->answer(a); });
        });
    }

    void answer(const tap::MapChangeAnswer& a) {
        using Outcome = tap::MapChangeAnswer::Outcome;
        std::string body = "{\"version\":";
        appendJsonString(body, a.version);
        if (a.outcome == Outcome::written) return respond(http::status::ok, "application/json", body + "}", keepAlive_, false);
        const http::status status = a.outcome == Outcome::unusable ? http::status::bad_request
                                    : a.outcome == Outcome::unknown ? http::status::not_found
                                    : a.outcome == Outcome::stale   ? http::status::conflict
                                    : a.outcome == Outcome::locked  ? http::status::locked
                                    : a.outcome == Outcome::busy    ? http::status::service_unavailable
                                                                    : http::status::internal_server_error;
        server_.refusedWrite(static_cast<int>(status), a.message, peer_);
        body += ",\"error\":";
        appendJsonString(body, a.message);
        respond(status, "application/json", body + "}", keepAlive_, false);
    }

    // The connection ends with it: a body not read may follow.
    void refuseWrite(http::status status, const std::string& why) {
        server_.refusedWrite(static_cast<int>(status), why, peer_);
        std::string body = "{\"error\":";
        appendJsonString(body, why);
        respond(status, "application/json", body + "}", false, false);
    }

    void respond(http::status status, const char* type, std::string body, bool keepAlive, bool headOnly) {
        const std::shared_ptr<Response> response = responseOf(status, type, std::move(body), headOnly);
        response->set("Content-Security-Policy",
                      "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
        respondThen(shared_from_this(), stream_, response, keepAlive, requests_);
    }

    void refuse(http::status status, const char* text) {
        respond(status, "text/plain; charset=utf-8", text, false, false);
    }

    Server::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kReadBufferBytes};
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::request_parser<http::string_body>> bodyParser_;
    RequestTarget::Write write_ = RequestTarget::Write::set;
    bool keepAlive_ = false;
    std::vector<std::string> ownNames_;
    std::string peer_;
    int requests_ = 0;
    bool upgraded_ = false;
};

}  // namespace

void Server::Impl::log(const char* pattern, ...) {
    const std::int64_t second = platform::monotonicNs() / 1000000000;
    if (second != logSecond) {
        if (logSuppressed > 0) std::fprintf(stderr, "trackosc-tap: web: %d more such lines left out\n", logSuppressed);
        logSecond = second;
        logLines = logSuppressed = 0;
    }
    if (++logLines > kLogLinesPerSecond) {
        ++logSuppressed;
        return;
    }
    char line[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    std::fprintf(stderr, "trackosc-tap: %s\n", line);
}

void Server::Impl::refusedWrite(int status, const std::string& why, const std::string& peer) {
    const std::int64_t second = platform::monotonicNs() / 1000000000;
    if (second == refusedSecond) {
        ++refusedLeftOut;
        return;
    }
    const int leftOut = refusedLeftOut;
    refusedSecond = second;
    refusedLeftOut = 0;
    log("web: write refused (%d) from %s: %s%s", status, peer.c_str(), printable(why).c_str(),
        leftOut > 0 ? (" (and " + std::to_string(leftOut) + " more before it)").c_str() : "");
}

void Server::Impl::accept() {
    acceptEach(
        acceptor, connections,
        [this](tcp::socket socket) { std::make_shared<HttpSession>(*this, std::move(socket))->read(); },
        [this](std::size_t open) { log("web: refusing a connection: %zu open already", open); });
}

void Server::Impl::drain() {
    handoff.consume_all([this](const Slot& slot) { deliver(slot); });
    mapHandoff.consume_all([this](const map::MapReport& r) { deliverMap(r); });
}

void Server::Impl::deliverMap(const map::MapReport& r) {
    // A bundle whose last report was dropped goes out with what came.
    if (mapsPending && r.bundle != mapsBundle) sendMaps();
    bool wanted = false;
    for (WsSession* s : feeds) wanted = wanted || s->target().feed == Feed::maps;
    if (!wanted || r.description == nullptr) return;
    if (!mapsPending) {
        const std::int64_t ago = platform::monotonicNs() - r.receivedNs;
        mapsFrame = mapsJsonStart(platform::wallClockNs() - ago);
        mapsBundle = r.bundle;
        mapsPending = true;
    } else {
        mapsFrame += ',';
    }
    // One for each --map file.
    if (mapTexts.size() <= r.map) mapTexts.resize(r.map + 1);
    MapText& text = mapTexts[r.map];
    if (!text.describes(r.description.get())) text.describe(r.description);
    text.append(mapsFrame, r);
    if (r.map + 1 >= r.maps) sendMaps();
}

void Server::Impl::sendMaps() {
    mapsPending = false;
    mapsFrame += mapsJsonEnd();
    const Frame frame = std::make_shared<std::string>(std::move(mapsFrame));
    const std::int64_t now = platform::monotonicNs();
    for (WsSession* s : feeds)
        if (s->target().feed == Feed::maps) s->push(frame, now);
}

void Server::Impl::deliver(const Slot& slot) {
    tap::Sample sample;
    const bool isBundle = slot.whole && tap::decodeSample(slot.bytes, slot.size, sample);
    stats.add(slot.receivedNs, slot.address, slot.port, isBundle, isBundle ? &sample : nullptr);
    tap::addHold(hold, slot.held);
    // Each frame that some client wants is built once.
    Frame osc[tap::kShapes], json;
    const std::int64_t now = platform::monotonicNs();
    for (WsSession* s : feeds) {
        const RequestTarget& t = s->target();
        Frame* frame = nullptr;
        if (t.feed == Feed::osc) {
            if (t.shape == tap::Shape::raw ? !slot.whole : !isBundle) continue;
            frame = &osc[static_cast<int>(t.shape)];
            if (!*frame) {
                if (t.shape == tap::Shape::raw) {
                    *frame = std::make_shared<std::string>(reinterpret_cast<const char*>(slot.bytes), slot.size);
                } else {
                    oscpkt::PacketWriter w;
                    tap::writeShape(t.shape, sample, w);
                    *frame = std::make_shared<std::string>(reinterpret_cast<const char*>(w.packetData()),
                                                           w.packetSize());
                }
            }
        } else if (t.feed == Feed::json) {
            if (!isBundle) continue;
            frame = &json;
            if (!*frame) *frame = std::make_shared<std::string>(sampleJson(sample, slot.receivedNs));
        } else {
            continue;
        }
        s->push(*frame, now);
    }
}

void Server::Impl::tick() {
    everySecond.expires_after(1s);
    everySecond.async_wait([this](beast::error_code ec) {
        if (ec) return;
        WebCounts counts;
        counts.handoffDropped = dropped.load(std::memory_order_relaxed);
        counts.mapsDropped = mapsDropped.load(std::memory_order_relaxed);
        counts.clients = feeds.size();
        for (WsSession* s : feeds) counts.queues.push_back(s->shown());
        const std::int64_t now = platform::wallClockNs();
        for (WsSession* s : feeds) {
            if (s->target().feed != Feed::stats) continue;
            counts.clientDropped = s->dropped();
            s->pushAlways(std::make_shared<std::string>(statsJson(stats, now, counts, hold)));
        }
        tick();
    });
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { stop(); }

bool Server::start(const Settings& settings, tap::MapDesk* maps, std::string& error) {
    Impl& m = *impl_;
    m.settings = settings;
    m.desk = maps;
    unsigned char secret[kTokenBytes];
    if (!randomBytes(secret, sizeof secret, error)) {
        error = "--web: " + error;
        return false;
    }
    m.token = base64url(secret, sizeof secret);
    try {
        tcp::resolver resolver(m.ioc);
        const auto found = resolver.resolve(tcp::v4(), settings.host, std::to_string(settings.port),
                                            tcp::resolver::passive);
        const tcp::endpoint endpoint = found.begin()->endpoint();
        m.acceptor.open(endpoint.protocol());
#ifndef _WIN32
        // On Windows the same option would let another program take the port.
        m.acceptor.set_option(asio::socket_base::reuse_address(true));
#endif
        m.acceptor.bind(endpoint);
        m.acceptor.listen(asio::socket_base::max_listen_connections);
        m.boundText = m.acceptor.local_endpoint().address().to_string();
        m.boundPort = m.acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        error = "--web " + settings.host + ":" + std::to_string(settings.port) + ": " + e.code().message();
        return false;
    }
    if (!m.doorbell.open(error)) {
        error = "--web: " + error;
        return false;
    }
    m.requests.start(platform::monotonicNs());
    m.work.emplace(m.ioc.get_executor());
    m.accept();
    m.tick();
    m.thread = std::thread([&m] {
        platform::nameThisThread("tap web");
        for (;;) {
            try {
                m.ioc.run();
                return;
            } catch (const std::exception& e) {
                // One connection's trouble (memory, most likely) ends that
                // connection's handler only; serving goes on.
                std::fprintf(stderr, "trackosc-tap: web: %s\n", e.what());
            }
        }
    });
    return true;
}

std::string Server::pageAddress() const {
    return "http://" + impl_->boundText + ":" + std::to_string(impl_->boundPort) + "/";
}

void Server::offer(const unsigned char* data, const oscpkt::Datagram& d, const tap::DatagramHold& held) {
    Impl& m = *impl_;
    if (!m.thread.joinable()) return;
    Slot slot;
    slot.receivedNs = d.receivedNs;
    slot.address = d.sourceAddress;
    slot.port = d.sourcePort;
    slot.held = held;
    slot.whole = !d.truncated && d.size <= kSlotBytes;
    slot.size = slot.whole ? d.size : 0;
    if (slot.whole) std::memcpy(slot.bytes, data, d.size);
    if (!m.handoff.push(slot)) {
        m.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m.doorbell.ring();
}

void Server::offerMap(const map::MapReport& report) {
    Impl& m = *impl_;
    if (!m.thread.joinable()) return;
    if (!m.mapHandoff.push(report)) {
        m.mapsDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m.doorbell.ring();
}

void Server::stop() {
    Impl& m = *impl_;
    if (!m.thread.joinable()) return;
    asio::post(m.ioc, [&m] {
        beast::error_code ignored;
        m.acceptor.close(ignored);
        m.everySecond.cancel();
        m.doorbell.close();
        for (WsSession* s : m.feeds) s->close();
        m.work.reset();
        m.ioc.stop();
    });
    m.thread.join();
}

std::string Server::writeAddress() const { return pageAddress() + "?token=" + impl_->token; }

std::uint64_t Server::handoffDropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

}  // namespace web
