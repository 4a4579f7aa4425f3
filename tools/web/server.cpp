/*
 * Serves the tap's page, its WebSocket feeds and its writes from one web thread. offer and
 * offerMap copy what the forwarding thread has into two lock-free rings; drain empties them on the
 * web thread, where deliver and deliverMap build the frames and push them to the sessions in
 * feeds. tick sends the figures about once a second. A POST passes handleHead, then onBody, and a
 * map's change comes back from the loader thread through answer. Once the listener runs, the rings
 * and the drop counters are what the threads share; sessions, figures and frames belong to the web
 * thread.
 */
#include "web/server.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include "common/rate_cap.hpp"
#include "feature/shapes.hpp"
#include "feature/stream_stats.hpp"
#include "platform/system/clock.hpp"
#include "serve/http.hpp"
#include "serve/server.hpp"
#include "web/json.hpp"
#include "web/page.hpp"
#include "web/random.hpp"
#include "web/rules.hpp"

namespace web {
namespace {

using namespace serve::names;
using namespace std::chrono_literals;

// A datagram longer than a hand-off's slot (serve/http.hpp) still counts
// for the figures, but reaches no raw feed.

// What one client may cost, beyond the bounds of serve/http.hpp.
constexpr std::size_t kClientMessageBytes = 4096;
constexpr int kClientMessagesPerSecond = 50;
// A write's body: a rule's change is some hundred bytes.
constexpr std::size_t kBodyBytes = 4096;
constexpr std::size_t kTokenBytes = 18;  // 144 bits: 24 characters

using Frame = std::shared_ptr<const std::string>;

// One datagram, copied by value into the ring: the bytes have a fixed place here, so handing it
// over needs no memory from the heap. When `whole` is false, `size` is 0 and `bytes` is left
// unset.
struct Slot {
    std::int64_t receivedNs;
    std::uint32_t address;
    std::uint16_t port;
    bool whole;  // not truncated by the listener, and fits the slot
    tap::DatagramHold held;
    std::size_t size;
    unsigned char bytes[serve::kSlotBytes];
};

class WsSession;

// A write's way through: its target and its connection's, until answered.
struct Write {
    // Shared, so that the connection's session lives until the answer, which may come after the
    // call that read the body has returned.
    std::shared_ptr<serve::HttpSession> session;
    RequestTarget::Write kind = RequestTarget::Write::set;
    // Known only once the whole request is read; onBody fills it in.
    bool keepAlive = false;
};

}  // namespace

struct Server::Impl : serve::Site {
    Settings settings;
    std::string token;
    // Not owned; null when there is no map to change, and writes are then answered with 404.
    tap::MapDesk* desk = nullptr;

    // The hand-off, single producer (the forwarding thread), single consumer
    // (the web thread); it never waits and never allocates.
    boost::lockfree::spsc_queue<Slot> handoff{serve::kStreamSlots};
    // Atomic because the forwarding thread's side counts while the web thread and handoffDropped()
    // read. Relaxed order is enough, as no other data hangs on the count.
    std::atomic<std::uint64_t> dropped{0};
    boost::lockfree::spsc_queue<map::MapReport> mapHandoff{serve::kMapSlots};
    std::atomic<std::uint64_t> mapsDropped{0};

    // Web thread only from here on.
    tap::StreamStats stats;
    tap::HoldFigures hold;
    // Not owning: a session enters itself when its WebSocket is open and leaves in its destructor.
    // Members are destroyed in reverse order, so this set, declared before the listener, outlives
    // the listener and the handlers that still hold sessions.
    std::set<WsSession*> feeds;
    // The second of the last refusal that was logged, and how many were left out since; see
    // refusedWrite.
    std::int64_t refusedSecond = 0;
    int refusedLeftOut = 0;
    // The /maps frame of one bundle, as its maps' reports come in.
    std::vector<MapText> mapTexts;
    std::string mapsFrame;
    std::uint64_t mapsBundle = 0;
    bool mapsPending = false;

    // The web thread takes all there is at each ring.
    serve::Listener listener{"web", *this, [this] { drain(); }};
    // Built on the listener's io_context, so it must stay declared after the listener.
    asio::steady_timer everySecond{listener.ioc};

    void handle(serve::HttpSession& session, http::request<http::empty_body>&& request) override;
    // A write: POST /set or /action.
    bool takesBody(const http::request_header<>& request) const override {
        return request.method() == http::verb::post;
    }
    void handleHead(serve::HttpSession& session, const http::request_header<>& request) override;
    const char* hostRefusal() const override {
        return "Host not allowed: open this page as localhost or 127.0.0.1\n";
    }
    void decorate(serve::Response& response) const override {
        // The page may load from its own origin only, with inline styles as the one addition.
        // frame-ancestors does not fall back to default-src, so it has to be named for other sites
        // to be kept from framing the page.
        response.set("Content-Security-Policy",
                     "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    }
    void full(std::size_t open) override { listener.log("refusing a connection: %zu open already", open); }

    void onBody(Write w, beast::error_code ec, const http::request<http::string_body>& request);
    void answer(const Write& w, const tap::MapChangeAnswer& a);
    void refuseWrite(serve::HttpSession& session, http::status status, const std::string& why);
    // A refused write, said at most once a second.
    void refusedWrite(int status, const std::string& why, const std::string& peer);
    void drain();
    void deliver(const Slot& slot);
    void deliverMap(const map::MapReport& report);
    void sendMaps();
    void tick();
};

namespace {

// OSC packets are raw bytes and go out as binary messages; the other feeds are JSON, sent as text,
// which a WebSocket requires to be UTF-8.
bool wantsBinary(const RequestTarget& t) { return t.feed == Feed::osc; }

std::string feedName(const RequestTarget& t) {
    std::string name = t.feed == Feed::json    ? "/json"
                       : t.feed == Feed::stats ? "/stats"
                                               : std::string("/") + shapeName(t.shape);
    if (t.maxRate > 0) {
        char rate[32];
        // %g writes the rate without trailing zeros: 60.0 gives "@60", 0.5 gives "@0.5".
        std::snprintf(rate, sizeof rate, "@%g", t.maxRate);
        name += rate;
    }
    return name;
}

std::string peerOf(const tcp::socket& socket) {
    boost::system::error_code ec;
    // With an error code this does not throw when the client has already gone; the name is then
    // "?".
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
}

// One client of one feed. Frames come in by push or pushAlways, wait in queue_, and leave one at a
// time through writeNext. Pending operations hold the session by shared_ptr, while the server's
// set has just a plain pointer, so the destructor must take it out.
class WsSession : public serve::WebSocket<WsSession> {
public:
    WsSession(Server::Impl& server, beast::tcp_stream&& stream, const RequestTarget& target)
        : WebSocket(server.listener, std::move(stream), kClientMessageBytes, kClientMessagesPerSecond),
          server_(server), target_(target) {
        shown_.peer = peerOf(beast::get_lowest_layer(ws_).socket());
        shown_.feed = feedName(target_);
        if (target_.maxRate > 0) cap_.emplace(target_.maxRate);
    }

    // Also runs for a session that never opened; erasing a pointer that is not in the set does
    // nothing.
    ~WsSession() { server_.feeds.erase(this); }

    void start(http::request<http::empty_body>&& request) {
        ws_.binary(wantsBinary(target_));
        accept(std::move(request));
    }

    // Whatever a client sends is read and let go; only its amount counts.
    void opened() { server_.feeds.insert(this); }
    void tooMany() {
        listener_.log("closing a WebSocket client that sends more than %d messages a second", kClientMessagesPerSecond);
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
        // A frame passed over for the rate is not a loss, and does not count in dropped_.
        if (cap_ && !cap_->take(nowNs)) return;
        pushAlways(frame);
    }

    // Queues a frame whatever the rate. A true from the queue's push counts as one frame lost to
    // this client; the frame is shared, so queueing it copies no bytes.
    void pushAlways(const Frame& frame) {
        if (queue_.push(frame)) ++dropped_;
        writeNext();
    }

private:
    // Called after each push and again as each write ends, so a full queue drains by itself. A
    // WebSocket stream allows one async_write at a time, so nothing starts when beginWrite gives
    // no frame.
    void writeNext() {
        const Frame* frame = queue_.beginWrite();
        if (frame == nullptr) return;
        // asio's buffer only points at the frame's bytes. They must stay until the write ends, so
        // written() is called in the handler and not before; `self` keeps the session and its
        // queue alive until then.
        ws_.async_write(asio::buffer(**frame), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue_.written();
            if (ec) return self->close();
            self->writeNext();
        });
    }

    Server::Impl& server_;
    RequestTarget target_;
    serve::FrameQueue<Frame> queue_;
    std::uint64_t dropped_ = 0;
    ClientQueue shown_;
    std::optional<common::RateCap> cap_;  // set when the feed asks for a rate
};

// Used for answers to POST, so the last argument, which marks a HEAD request elsewhere, is false.
void respondJson(serve::HttpSession& session, http::status status, std::string body, bool keepAlive) {
    session.respond(status, "application/json", std::move(body), keepAlive, false);
}

}  // namespace

void Server::Impl::handle(serve::HttpSession& session, http::request<http::empty_body>&& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return session.refuse(http::status::method_not_allowed, "only GET\n");
    std::optional<RequestTarget> target = parseTarget(request.target());
    if (!target) return session.refuse(http::status::not_found, "not found\n");
    if (target->kind == RequestTarget::write) return session.refuse(http::status::method_not_allowed, "only POST\n");
    if (websocket::is_upgrade(request)) {
        if (target->kind == RequestTarget::script) return session.refuse(http::status::not_found, "not found\n");
        if (target->kind == RequestTarget::page) {
            // An upgrade on "/" means the raw feed: a fresh target already has the OSC feed, the
            // raw shape and no rate limit, and lacks just the kind.
            target = RequestTarget{};
            target->kind = RequestTarget::stream;
        }
        // Browsers let a page open a WebSocket to another origin and leave the check to the
        // server, so it must come before the upgrade.
        if (!session.originAllowed(request)) {
            listener.log("Blocking WebSocket from foreign 'Origin' %s (allow it with --web-origin)",
                         serve::printable(request.find(http::field::origin)->value()).c_str());
            return session.refuse(http::status::forbidden, "Origin not allowed (trackosc-tap --web-origin)\n");
        }
        // No owner is kept here: the session lives on through the shared pointers its own
        // operations hold. The connection has moved out of `session`, which must not answer after
        // this.
        std::make_shared<WsSession>(*this, session.upgrade(), *target)->start(std::move(request));
        return;
    }
    // A feed asked for without an upgrade gets 426 and a hint, not an endless or empty body.
    if (target->kind == RequestTarget::stream)
        return session.respond(http::status::upgrade_required, "text/plain; charset=utf-8",
                               "this address is a WebSocket feed: connect with ws://\n", request.keep_alive(),
                               request.method() == http::verb::head);
    const bool head = request.method() == http::verb::head;
    if (target->kind == RequestTarget::script)
        return session.respond(http::status::ok, "text/javascript; charset=utf-8", pageScript(), request.keep_alive(),
                               head);
    const Asset& page = pageHtml();
    session.respond(http::status::ok, page.contentType, std::string(page.data, page.size), request.keep_alive(), head);
}

// A write: POST /set or /action with this run's token, from the page's own
// origin or a program's, its body within the bound.
void Server::Impl::handleHead(serve::HttpSession& session, const http::request_header<>& request) {
    // Runs on the headers alone, so that a write from the wrong origin, without the token or with
    // no map behind it is refused before its body is read. The origin and the token come before
    // the desk, so a stranger does not learn whether there is a map.
    const std::optional<RequestTarget> target = parseTarget(request.target());
    if (!target || target->kind != RequestTarget::write)
        return session.refuse(http::status::method_not_allowed, "only GET\n");
    if (!session.originAllowed(request)) return refuseWrite(session, http::status::forbidden, "foreign Origin");
    const auto auth = request.find(http::field::authorization);
    std::optional<std::string_view> authText;
    if (auth != request.end()) authText = auth->value();
    if (!bearerMatches(authText, token)) return refuseWrite(session, http::status::forbidden, "wrong or missing token");
    if (desk == nullptr) return refuseWrite(session, http::status::not_found, "no --map to change");
    // A declared length over the bound is refused at once: 4096 passes, 4097 does not. A body that
    // declares none is held to the same bound by readBody, and ends in onBody as body_limit.
    const auto length = session.contentLength();
    if (length && *length > kBodyBytes) return refuseWrite(session, http::status::payload_too_large, "body over the bound");
    session.readBody(kBodyBytes, [this, w = Write{session.shared_from_this(), target->writes, false}](
                                     beast::error_code ec, const http::request<http::string_body>& r) mutable {
        onBody(std::move(w), ec, r);
    });
}

void Server::Impl::onBody(Write w, beast::error_code ec, const http::request<http::string_body>& request) {
    serve::HttpSession& session = *w.session;
    if (ec == http::error::body_limit) return refuseWrite(session, http::status::payload_too_large, "body over the bound");
    // Any other error means the request did not arrive in full, so there is nothing to answer.
    if (ec) return session.close();
    const std::string& body = request.body();
    w.keepAlive = request.keep_alive();
    std::string why;
    if (w.kind == RequestTarget::Write::action) {
        ActionBody a;
        // The action runs only if the body parses, and is done when act returns; unlike a change,
        // it is answered right here.
        if (!parseActionBody(body, a, why) || !desk->act(a.action, a.map, a.rule, a.hands, why))
            return refuseWrite(session, http::status::bad_request, why);
        return respondJson(session, http::status::ok, "{}", w.keepAlive);
    }
    SetBody b;
    if (!parseSetBody(body, b, why)) return refuseWrite(session, http::status::bad_request, why);
    tap::MapChange change{b.map, b.rule, b.key, b.values, b.version};
    // Answered from the loader thread, through the web thread.
    desk->change(std::move(change), [this, w](const tap::MapChangeAnswer& a) {
        // Sessions and the refusal counters belong to the web thread, so the answer is posted
        // there. `a` is copied because the reference is good only during the callback, and `w`
        // keeps the connection until the answer is out.
        asio::post(listener.ioc, [this, w, a] { answer(w, a); });
    });
}

void Server::Impl::answer(const Write& w, const tap::MapChangeAnswer& a) {
    using Outcome = tap::MapChangeAnswer::Outcome;
    // The version goes back whatever the outcome: {"version":"..."} when written, with "error"
    // added after it otherwise.
    std::string body = "{\"version\":";
    appendJsonString(body, a.version);
    if (a.outcome == Outcome::written) return respondJson(*w.session, http::status::ok, body + "}", w.keepAlive);
    // Outcomes not named here end as 500. The connection may stay open after an error, unlike in
    // refuseWrite, because the body has been read whole.
    const http::status status = a.outcome == Outcome::unusable ? http::status::bad_request
                                : a.outcome == Outcome::unknown ? http::status::not_found
                                : a.outcome == Outcome::stale   ? http::status::conflict
                                : a.outcome == Outcome::locked  ? http::status::locked
                                : a.outcome == Outcome::busy    ? http::status::service_unavailable
                                                                : http::status::internal_server_error;
    refusedWrite(static_cast<int>(status), a.message, w.session->peer());
    body += ",\"error\":";
    appendJsonString(body, a.message);
    respondJson(*w.session, status, body + "}", w.keepAlive);
}

// The connection ends with it: a body not read may follow.
void Server::Impl::refuseWrite(serve::HttpSession& session, http::status status, const std::string& why) {
    refusedWrite(static_cast<int>(status), why, session.peer());
    std::string body = "{\"error\":";
    appendJsonString(body, why);
    respondJson(session, status, body + "}", false);
}

// Three refusals in one second log the first and count two; the next refusal in a later second is
// logged with "(and 2 more before it)". Those left out are not mentioned until such a refusal
// comes.
void Server::Impl::refusedWrite(int status, const std::string& why, const std::string& peer) {
    const std::int64_t second = platform::monotonicNs() / 1000000000;
    if (second == refusedSecond) {
        ++refusedLeftOut;
        return;
    }
    const int leftOut = refusedLeftOut;
    refusedSecond = second;
    refusedLeftOut = 0;
    listener.log("write refused (%d) from %s: %s%s", status, peer.c_str(), serve::printable(why).c_str(),
                 leftOut > 0 ? (" (and " + std::to_string(leftOut) + " more before it)").c_str() : "");
}

// Runs on the web thread, the one consumer that each ring allows.
void Server::Impl::drain() {
    handoff.consume_all([this](const Slot& slot) { deliver(slot); });
    mapHandoff.consume_all([this](const map::MapReport& r) { deliverMap(r); });
}

void Server::Impl::deliverMap(const map::MapReport& r) {
    // A bundle whose last report was dropped goes out with what came.
    if (mapsPending && r.bundle != mapsBundle) sendMaps();
    bool wanted = false;
    // Without a /maps client no text is built. A frame left pending when the last one goes is
    // closed by the next bundle's first report, above.
    for (WsSession* s : feeds) wanted = wanted || s->target().feed == Feed::maps;
    if (!wanted || r.description == nullptr) return;
    if (!mapsPending) {
        // The report carries monotonic time and the page wants wall-clock time: a report received
        // 5 ms ago is stamped with the wall clock now, less 5 ms.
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
    // The description is compared by its pointer, so its text is made again only when a map comes
    // with another one.
    if (!text.describes(r.description.get())) text.describe(r.description);
    text.append(mapsFrame, r);
    // Maps count from 0: of two, the report with map 1 is the last and sends the frame.
    if (r.map + 1 >= r.maps) sendMaps();
}

void Server::Impl::sendMaps() {
    mapsPending = false;
    mapsFrame += mapsJsonEnd();
    // The text moves into the frame shared by all /maps clients; mapsFrame is assigned anew before
    // it is next added to.
    const Frame frame = std::make_shared<std::string>(std::move(mapsFrame));
    const std::int64_t now = platform::monotonicNs();
    for (WsSession* s : feeds)
        if (s->target().feed == Feed::maps) s->push(frame, now);
}

void Server::Impl::deliver(const Slot& slot) {
    tap::Sample sample;
    const bool isBundle = slot.whole && tap::decodeSample(slot.bytes, slot.size, sample);
    // Every datagram counts in the figures, also one cut short or not a bundle, which comes
    // without a sample.
    stats.add(slot.receivedNs, slot.address, slot.port, isBundle, isBundle ? &sample : nullptr);
    tap::addHold(hold, slot.held);
    // Each frame that some client wants is built once.
    Frame osc[tap::kShapes], json;
    const std::int64_t now = platform::monotonicNs();
    for (WsSession* s : feeds) {
        const RequestTarget& t = s->target();
        Frame* frame = nullptr;
        if (t.feed == Feed::osc) {
            // The raw feed takes any whole datagram, bundle or not; the other shapes are written
            // from the decoded sample and need a bundle.
            if (t.shape == tap::Shape::raw ? !slot.whole : !isBundle) continue;
            frame = &osc[static_cast<int>(t.shape)];
            // A null frame is one not built yet for this datagram; the first client of a shape
            // builds it and the others share it.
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
            // The stats and maps feeds are served by tick and sendMaps.
            continue;
        }
        s->push(*frame, now);
    }
}

// Each round arms the timer for the next one, so rounds never overlap. The period is a second plus
// the time the round takes.
void Server::Impl::tick() {
    everySecond.expires_after(1s);
    everySecond.async_wait([this](beast::error_code ec) {
        // A cancelled wait, as from stop(), ends the chain here: nothing is armed again.
        if (ec) return;
        WebCounts counts;
        counts.handoffDropped = dropped.load(std::memory_order_relaxed);
        counts.mapsDropped = mapsDropped.load(std::memory_order_relaxed);
        counts.clients = feeds.size();
        for (WsSession* s : feeds) counts.queues.push_back(s->shown());
        const std::int64_t now = platform::wallClockNs();
        for (WsSession* s : feeds) {
            if (s->target().feed != Feed::stats) continue;
            // The loss is each client's own, so this text is built for each client and not shared.
            counts.clientDropped = s->dropped();
            s->pushAlways(std::make_shared<std::string>(statsJson(stats, now, counts, hold)));
        }
        tick();
    });
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

// The web thread uses Impl's members, so it has to be stopped before they are destroyed.
Server::~Server() { stop(); }

// Order matters: the token is made before the port opens, and the first tick is armed before run()
// starts the web thread, which from then on owns the timer. `maps` may be null; otherwise it must
// outlive the server's run.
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
    if (!m.listener.open("--web", settings.host, settings.port, settings.origins, error)) return false;
    m.tick();
    m.listener.run();
    return true;
}

std::string Server::pageAddress() const { return impl_->listener.address(); }

// Called by the forwarding thread, the ring's one producer. It copies `data`, so the caller may
// reuse its buffer on return.
void Server::offer(const unsigned char* data, const oscpkt::Datagram& d, const tap::DatagramHold& held) {
    Impl& m = *impl_;
    if (!m.listener.running()) return;
    Slot slot;
    slot.receivedNs = d.receivedNs;
    slot.address = d.sourceAddress;
    slot.port = d.sourcePort;
    slot.held = held;
    // Decided before the copy, which it keeps within the slot's bytes. A datagram that does not
    // fit still goes over, with size 0, for the figures.
    slot.whole = !d.truncated && d.size <= serve::kSlotBytes;
    slot.size = slot.whole ? d.size : 0;
    if (slot.whole) std::memcpy(slot.bytes, data, d.size);
    m.listener.handOver(m.handoff, slot, m.dropped);
}

// Must come from the same single thread each time, as its ring too allows one producer.
void Server::offerMap(const map::MapReport& report) {
    Impl& m = *impl_;
    if (m.listener.running()) m.listener.handOver(m.mapHandoff, report, m.mapsDropped);
}

void Server::stop() {
    Impl& m = *impl_;
    m.listener.stop([&m] {
        // A pending wait or read keeps the io_context running, so the timer is cancelled and each
        // feed closed.
        m.everySecond.cancel();
        for (WsSession* s : m.feeds) s->close();
    });
}

// parseTarget ignores the query, so this address opens the same page as pageAddress().
std::string Server::writeAddress() const { return pageAddress() + "?token=" + impl_->token; }

std::uint64_t Server::handoffDropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

}  // namespace web
