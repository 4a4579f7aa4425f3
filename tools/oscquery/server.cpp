#include "oscquery/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include "oscquery/dnssd.hpp"
#include "oscquery/tree.hpp"
#include "serve/gathering_stream.hpp"
#include "serve/http.hpp"
#include "serve/server.hpp"

namespace oscquery {
namespace {

using namespace serve::names;

// What one client may cost: the bounds of --web (serve/http.hpp), and these.
constexpr std::size_t kClientMessageBytes = 1024;
constexpr int kClientMessagesPerSecond = 200;  // a LISTEN for each of the 52, and back

// How long the server rests after handing out the stream's frames: they
// gather meanwhile, and each client gets what it is due, about 4 frames,
// in one send, a screen's frame apart. A send per frame and client cost
// the tap as much again as forwarding the stream; the raw destinations
// never wait for this.
constexpr std::chrono::milliseconds kFrameGathering{16};

using Frame = std::shared_ptr<const std::string>;

// A datagram as the forwarding thread hands it over, with how many maps'
// reports it had handed over before it: the two queues are read back here
// in the order they were filled, so that a bundle's datagram and its
// reports are put together again.
struct Slot {
    std::uint64_t reportsBefore;
    std::size_t size;
    unsigned char bytes[serve::kSlotBytes];
};

class WsSession;

}  // namespace

struct Server::Impl : serve::Site {
    Settings settings;
    Tree tree = Tree::ofStream();
    HostInfo host;

    // DNS-SD: started by announce(), brought up to date by rebuild() when
    // the maps' groups change.
    std::mutex announcing;
    Announcer announcer;
    bool announced = false;
    std::vector<std::string> groups;           // --to's
    std::vector<std::string> announcedGroups;  // and the maps', as announced

    boost::lockfree::spsc_queue<Slot> handoff{serve::kStreamSlots};
    boost::lockfree::spsc_queue<map::MapReport> mapHandoff{serve::kMapSlots};
    std::uint64_t reportsHanded = 0;  // the forwarding thread's
    std::uint64_t reportsTaken = 0;   // the server's thread's
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> clientDropped{0};

    // The server's thread only from here on.
    tap::Sample latest{};
    bool haveLatest = false;
    // Each map's description as the tree has it, and the maps' newest values.
    std::vector<std::shared_ptr<const map::MapDescription>> maps;
    std::vector<float> mapValues;
    // The bundle whose frames are being put together: its datagram (when
    // it was handed over) and the maps' reports of it, the frames leaving
    // once every map has reported, or the next datagram shows that none
    // will.
    struct Pending {
        bool open = false;
        bool stream = false;  // its datagram was handed over: `latest` is its sample
        bool held = false;    // kept past the end of one drain already
        std::vector<bool> reported;  // by map
    } pending;
    bool anyReports = false;  // a map has reported: bundles wait for their reports
    std::vector<std::string> messages;  // this bundle's, by method; kept for their storage
    std::vector<const std::string*> mine;  // one client's of them
    std::vector<std::pair<const WsSession*, Frame>> made;  // this bundle's frames, and a client of each
    std::set<WsSession*> sessions;

    serve::Listener listener{"oscquery", *this, [this] { drain(); }, kFrameGathering};

    void handle(serve::HttpSession& session, http::request<http::empty_body>&& request) override;
    const char* hostRefusal() const override { return "Host not allowed\n"; }

    void drain();
    void onDatagram(const Slot& slot);
    void onReport(const map::MapReport& r);
    void open(bool stream);
    void send();
    void deliverMap(const map::MapReport& r);
    void rebuild();
    std::vector<std::string> allGroups() const;
};

namespace {

class WsSession : public serve::WebSocket<WsSession, serve::GatheringStream> {
public:
    WsSession(Server::Impl& server, beast::tcp_stream&& stream)
        : WebSocket(server.listener, std::move(stream), kClientMessageBytes, kClientMessagesPerSecond),
          server_(server), listening_(server.tree.methods(), false) {}

    ~WsSession() { server_.sessions.erase(this); }

    void start(http::request<http::empty_body>&& request) {
        ws_.next_layer().watch(weak_from_this(), [this] { flush(); });
        accept(std::move(request));
    }

    void opened() { server_.sessions.insert(this); }
    // Binary frames would be OSC to write, and nothing here can be
    // written: let go, as a text frame that is not a command is.
    void received(bool text, std::string_view message) {
        if (text) command(message);
    }

    bool listens(std::size_t i) const { return listening_[i]; }
    bool listensAsDoes(const WsSession& other) const { return listening_ == other.listening_; }

    // The tree changed: what the client listened to it still listens to,
    // by address, and it is told what came and went.
    void retarget(const Tree& before, const Tree& now, const std::vector<std::string>& notices) {
        std::vector<bool> listening(now.methods(), false);
        count_ = 0;
        for (std::size_t i = 0; i < before.methods() && i < listening_.size(); ++i) {
            if (!listening_[i]) continue;
            const int j = now.methodAt(before.method(i).fullPath);
            if (j >= 0 && !listening[static_cast<std::size_t>(j)]) {
                listening[static_cast<std::size_t>(j)] = true;
                ++count_;
            }
        }
        listening_ = std::move(listening);
        for (const std::string& n : notices) push(std::make_shared<const std::string>(n), false);
    }
    bool listensToAny() const { return count_ > 0; }

    // `binary`: an OSC frame; otherwise a text frame of JSON. It waits for
    // flush().
    void push(const Frame& frame, bool binary = true) {
        if (queue_.push({frame, binary})) server_.clientDropped.fetch_add(1, std::memory_order_relaxed);
    }

    // What was pushed goes, in one send, as far as the client takes it;
    // the rest waits for room, and the oldest of it is dropped meanwhile.
    void flush() {
        serve::GatheringStream& out = ws_.next_layer();
        if (out.failed()) return close();
        if (!ws_.is_open()) return;  // closing: the WebSocket's own close frame is the last
        while (!out.backlogged()) {
            const Queued* next = queue_.beginWrite();
            if (next == nullptr) break;
            out.gather(next->binary, *next->frame);
            queue_.written();
        }
        out.send();
    }

private:
    void command(std::string_view text) {
        const std::optional<Command> c = parseCommand(text);
        if (!c) return;
        const int i = server_.tree.methodAt(c->path);
        if (i < 0) return;
        const bool want = c->kind == Command::listen;
        if (listening_[static_cast<std::size_t>(i)] != want) count_ += want ? 1 : -1;
        listening_[static_cast<std::size_t>(i)] = want;
    }

    Server::Impl& server_;
    std::vector<bool> listening_;
    int count_ = 0;
    struct Queued {
        Frame frame;
        bool binary;
    };
    serve::FrameQueue<Queued> queue_;
};

}  // namespace

void Server::Impl::handle(serve::HttpSession& session, http::request<http::empty_body>&& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return session.refuse(http::status::method_not_allowed, "only GET\n");
    if (websocket::is_upgrade(request)) {
        if (!session.originAllowed(request))
            return session.refuse(http::status::forbidden, "Origin not allowed (trackosc-tap --web-origin)\n");
        std::make_shared<WsSession>(*this, session.upgrade())->start(std::move(request));
        return;
    }
    // WS_IP is the address this client reached the server at: bound to
    // 0.0.0.0, the server's own address is none a client on another
    // computer can connect to. The proposal lets WS_IP be left out (the
    // HTTP server's host), but a client that reads it without a
    // fallback would then have nothing to connect to; the address of
    // the connection serves both kinds, and a client that ignores
    // WS_IP loses nothing.
    HostInfo info = host;
    if (!session.localAddress().empty()) info.wsAddress = session.localAddress();
    const Answer a = answer(tree, haveLatest ? &latest : nullptr, info, request.target(), &mapValues);
    session.respond(static_cast<http::status>(a.status), a.json ? "application/json" : "text/plain; charset=utf-8",
                    a.body, request.keep_alive(), request.method() == http::verb::head);
}

void Server::Impl::rebuild() {
    Tree now = Tree::withMaps(maps);
    const std::vector<std::string> notices = changes(tree, now);
    for (WsSession* s : sessions) s->retarget(tree, now, notices);
    tree = std::move(now);
    std::lock_guard<std::mutex> lock(announcing);
    std::vector<std::string> g = allGroups();
    if (announced && g != announcedGroups) {
        announcer.update(announcement(host.name, listener.boundPort(), g));
        announcedGroups = std::move(g);
    }
}

std::vector<std::string> Server::Impl::allGroups() const {
    std::vector<std::string> all = groups;
    for (const auto& m : maps)
        if (m != nullptr) all.insert(all.end(), m->groups.begin(), m->groups.end());
    return all;
}

void Server::Impl::deliverMap(const map::MapReport& r) {
    if (r.map >= 64) return;  // more --map files than anyone writes: left out of the tree
    if (maps.size() <= r.map) {
        maps.resize(r.map + 1);
        mapValues.resize(maps.size() * map::kReportedOutputs, std::nanf(""));
    }
    if (maps[r.map] != r.description) {
        maps[r.map] = r.description;
        rebuild();
    }
    const std::size_t base = r.map * map::kReportedOutputs;
    for (std::uint32_t k = 0; k < r.outputs && k < map::kReportedOutputs; ++k) mapValues[base + k] = r.value[k];
}

void Server::Impl::drain() {
    for (;;) {
        // The datagrams' queue first: a report handed before the datagram
        // seen there is then in its own queue too.
        const bool datagram = handoff.read_available() > 0;
        const bool report = mapHandoff.read_available() > 0;
        if (!datagram && !report) break;
        if (report && (!datagram || reportsTaken < handoff.front().reportsBefore)) {
            onReport(mapHandoff.front());
            mapHandoff.pop();
            ++reportsTaken;
        } else {
            onDatagram(handoff.front());
            handoff.pop();
        }
    }
    if (pending.open) {
        // Caught between a datagram and its reports: they ring when they
        // come, and the frames wait for them, for one rest at most.
        if (!anyReports || pending.held) {
            send();
        } else {
            pending.held = true;
            listener.doorbell.ring();
        }
    }
    for (WsSession* s : sessions) s->flush();
}

void Server::Impl::open(bool withStream) {
    pending.open = true;
    pending.stream = withStream;
    pending.held = false;
    pending.reported.assign(maps.size(), false);
}

void Server::Impl::onDatagram(const Slot& slot) {
    // The reports of the bundle before came before this datagram.
    if (pending.open) send();
    tap::Sample sample;
    if (!tap::decodeSample(slot.bytes, slot.size, sample)) return;
    latest = sample;
    haveLatest = true;
    open(true);
}

void Server::Impl::onReport(const map::MapReport& r) {
    anyReports = true;
    // A report whose datagram was not handed over (the hand-off was full)
    // still gives its values, in frames of their own; a second report of
    // one map is the next bundle's.
    const bool again = pending.open && r.map < pending.reported.size() && pending.reported[r.map];
    if (!pending.open || again) {
        if (pending.open) send();
        open(false);
    }
    deliverMap(r);
    if (r.map < 64) {
        if (pending.reported.size() <= r.map) pending.reported.resize(r.map + 1, false);
        pending.reported[r.map] = true;
    }
    // The maps report in their order, each after each bundle.
    if (r.map + 1 >= r.maps) send();
}

void Server::Impl::send() {
    pending.open = false;
    // Each address's message is made once a bundle, for every client that
    // listens to it; each client gets one frame of them, the stream's and
    // the maps' together, and clients that listen to the same addresses
    // (all 52, most often) the same frame.
    // Cleared, not made anew: each keeps its storage from bundle to bundle.
    messages.resize(tree.methods());
    for (std::string& m : messages) m.clear();
    made.clear();
    for (WsSession* s : sessions) {
        if (!s->listensToAny()) continue;
        const auto same =
            std::find_if(made.begin(), made.end(), [s](const auto& m) { return m.first->listensAsDoes(*s); });
        if (same != made.end()) {
            s->push(same->second);
            continue;
        }
        mine.clear();
        // The stream's methods come first, the maps' after them.
        for (std::size_t i = 0; i < tree.methods(); ++i) {
            if (!s->listens(i)) continue;
            const Node& n = tree.method(i);
            if (n.value >= 0) {
                if (!pending.stream) continue;
                if (messages[i].empty()) writeMessage(tree, i, latest, messages[i]);
            } else {
                const auto at = static_cast<std::size_t>(n.mapValue);
                const std::size_t map = at / map::kReportedOutputs;
                if (map >= pending.reported.size() || !pending.reported[map]) continue;
                if (messages[i].empty()) writeMapMessage(tree, i, mapValues[at], messages[i]);
            }
            mine.push_back(&messages[i]);
        }
        if (mine.empty()) continue;
        auto f = std::make_shared<std::string>();
        writePacket(mine, *f);
        made.emplace_back(s, f);
        s->push(f);
    }
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { stop(); }

bool Server::start(const Settings& settings, std::string& error) {
    Impl& m = *impl_;
    m.settings = settings;
    if (!m.listener.open("--oscquery", settings.host, settings.port, settings.origins, error)) return false;
    boost::system::error_code ec;
    const std::string hostName = asio::ip::host_name(ec);
    m.host.name = !settings.name.empty() ? settings.name : "trackosc on " + (ec ? std::string("this computer") : hostName);
    m.host.wsAddress = m.listener.boundText();
    m.host.wsPort = m.listener.boundPort();
    m.listener.run();
    return true;
}

std::string Server::address() const { return impl_->listener.address(); }
int Server::port() const { return impl_->listener.boundPort(); }
const std::string& Server::name() const { return impl_->host.name; }

void Server::offer(const unsigned char* data, const oscpkt::Datagram& d) {
    Impl& m = *impl_;
    if (!m.listener.running()) return;
    // Only what can be the bridge's bundle: the rest has nothing to describe.
    if (d.truncated || d.size != trackosc::kBundleBytes) return;
    Slot slot;
    slot.reportsBefore = m.reportsHanded;
    slot.size = d.size;
    std::memcpy(slot.bytes, data, d.size);
    m.listener.handOver(m.handoff, slot, m.dropped);
}

void Server::offerMap(const map::MapReport& report) {
    Impl& m = *impl_;
    if (m.listener.running() && m.listener.handOver(m.mapHandoff, report, m.dropped)) ++m.reportsHanded;
}

void Server::announce(const std::vector<std::string>& groups) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.announcing);
    m.groups = groups;
    m.announcedGroups = m.allGroups();
    std::string error;
    m.announced = m.announcer.start(announcement(m.host.name, m.listener.boundPort(), m.announcedGroups), error);
    if (!m.announced) std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str());
}

void Server::stop() {
    Impl& m = *impl_;
    if (!m.listener.running()) return;
    m.listener.stop([&m] {
        for (WsSession* s : m.sessions) s->close();
    });
    std::lock_guard<std::mutex> lock(m.announcing);
    m.announcer.stop();
    m.announced = false;
}

std::string Server::summary() const {
    std::string s;
    if (handoffDropped() > 0) s += ", " + std::to_string(handoffDropped()) + " not handed to OSCQuery (it did not keep up)";
    if (clientDropped() > 0) s += ", " + std::to_string(clientDropped()) + " frames dropped for OSCQuery clients";
    return s;
}

std::uint64_t Server::handoffDropped() const { return impl_->dropped.load(std::memory_order_relaxed); }
std::uint64_t Server::clientDropped() const { return impl_->clientDropped.load(std::memory_order_relaxed); }

}  // namespace oscquery
