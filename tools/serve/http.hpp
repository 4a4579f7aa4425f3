// What the page's server and the OSCQuery server share of HTTP and the
// WebSocket: the bounds of what one client may cost, and the pieces that
// keep them. Each server's sessions decide what to answer; these decide
// how much a client can make them hold, and how an answer goes out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace serve {

// What the forwarding thread hands each server: two seconds of the stream
// (a long catch-up burst) in slots of a datagram each, and a second of each
// map's reports.
constexpr std::uint32_t kStreamSlots = 512;
constexpr std::size_t kSlotBytes = 1536;
constexpr std::uint32_t kMapSlots = 256;

constexpr std::size_t kQueueFrames = 64;  // a client's frames: about a quarter of a second of bundles
constexpr std::size_t kHeaderBytes = 8192;  // the whole request head
constexpr std::size_t kReadBufferBytes = 16384;
constexpr std::chrono::seconds kRequestTime{5};  // to send a whole request head (slowloris)
constexpr std::chrono::seconds kIdleTime{10};    // between requests on one connection
constexpr int kRequestsPerConnection = 100;
constexpr std::size_t kConnections = 64;  // HTTP and WebSocket together

// Requests of all clients together: a burst of 100, then 50 a second.
class RequestBucket {
public:
    void start(std::int64_t nowNs) { lastNs_ = nowNs; }
    bool take(std::int64_t nowNs);

private:
    static constexpr double kBurst = 100, kPerSecond = 50;
    double tokens_ = kBurst;
    std::int64_t lastNs_ = 0;
};

// The messages one WebSocket client sends, within each second of the clock.
class MessageCount {
public:
    // False once the client has sent more than `most` in this second.
    bool within(int most, std::int64_t nowNs);

private:
    std::int64_t second_ = 0;
    int count_ = 0;
};

// What a request whose reading failed is answered with; none when the
// connection just closes (the client went, or took too long).
struct Refusal {
    boost::beast::http::status status;
    const char* text;
};
std::optional<Refusal> refusalOf(const boost::beast::error_code& ec);

using Response = boost::beast::http::response<boost::beast::http::string_body>;
// An answer with the headers every answer of the tap carries; none of it
// kept, nothing sniffed.
std::shared_ptr<Response> responseOf(boost::beast::http::status status, const char* type, std::string body,
                                     bool headOnly);

// Sends `response` on `stream`, then has `self` read its next request, or
// close: when the request asked for it, and after kRequestsPerConnection.
template <class Session>
void respondThen(std::shared_ptr<Session> self, boost::beast::tcp_stream& stream, std::shared_ptr<Response> response,
                 bool keepAlive, int requests) {
    keepAlive = keepAlive && requests < kRequestsPerConnection;
    response->keep_alive(keepAlive);
    boost::beast::http::async_write(stream, *response,
                                    [self, response, keepAlive](boost::beast::error_code ec, std::size_t) {
                                        if (ec || !keepAlive) return self->close();
                                        self->read();
                                    });
}

// Ends a connection: what was written still goes, nothing more is read.
void closeStream(boost::beast::tcp_stream& stream);

// Takes each connection and hands it to `take`, while fewer than
// kConnections are open; beyond that `full` is called and it is closed.
// Ends when the acceptor is closed.
template <class Take, class Full>
void acceptEach(boost::asio::ip::tcp::acceptor& acceptor, std::size_t& connections, Take take, Full full) {
    acceptor.async_accept([&acceptor, &connections, take, full](boost::beast::error_code ec,
                                                                boost::asio::ip::tcp::socket socket) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (!ec) {
            boost::beast::error_code ignored;
            if (connections >= kConnections) {
                full(connections);
                socket.close(ignored);
            } else {
                ++connections;
                // Each frame is one bundle, due now: without this, Nagle
                // holds a frame until the client acknowledges the one
                // before, which it delays by up to 40 ms.
                socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
                take(std::move(socket));
            }
        }
        acceptEach(acceptor, connections, take, full);
    });
}

// A WebSocket as the tap keeps one: pings every 5 s, and a client that
// neither answers nor sends anything for 10 s is gone or does not read,
// closed either way; a client's messages at most `messageBytes`; frames
// never split.
template <class Stream>
void setUp(boost::beast::websocket::stream<Stream>& ws, std::size_t messageBytes) {
    namespace websocket = boost::beast::websocket;
    boost::beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = std::chrono::seconds(10);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(boost::beast::http::field::server, "trackosc-tap"); }));
    ws.read_message_max(messageBytes);
    ws.auto_fragment(false);
}

// A client's frames on their way: bounded, and when full the oldest that
// waits goes, never the one being written.
template <class Frame>
class FrameQueue {
public:
    // True when a frame was dropped to make room.
    bool push(Frame frame) {
        bool dropped = false;
        if (frames_.size() >= kQueueFrames) {
            frames_.erase(frames_.begin() + (writing_ ? 1 : 0));
            dropped = true;
        }
        frames_.push_back(std::move(frame));
        return dropped;
    }
    // The next frame to write, or null while one is being written or none waits.
    const Frame* beginWrite() {
        if (writing_ || frames_.empty()) return nullptr;
        writing_ = true;
        return &frames_.front();
    }
    void written() {
        frames_.pop_front();
        writing_ = false;
    }
    std::size_t size() const { return frames_.size(); }

private:
    std::deque<Frame> frames_;
    bool writing_ = false;
};

}  // namespace serve
