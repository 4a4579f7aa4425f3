// A TCP stream for a WebSocket whose frames are best sent together. Its
// owner puts the messages a client is due into it with gather(), and
// send() sends them in one system call; what the WebSocket itself writes
// (the handshake, pings, pongs, the close) is gathered the same way and
// sent once the handler that wrote it returns. Frames put in whole between
// the WebSocket's own whole writes keep the connection's framing intact.
// Each send over loopback costs the sender a system call and wakes the
// receiver, which is most of what a frame costs; a client due several
// frames at once gets them in one send instead of one each.
//
// What a client has not taken yet is bounded: once a send is on its way and
// kGatheredBytes more wait, backlogged() says so, and the owner keeps its
// frames (and drops, by its own rule) until it is told there is room. The
// WebSocket's own writes are always taken; they are few and small.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace serve {

// A WebSocket message in one frame, as a server sends it (unmasked, no
// extension), appended to `out`.
void appendFrame(std::string& out, bool binary, std::string_view payload);

class GatheringStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    static constexpr std::size_t kGatheredBytes = 16 * 1024;

    explicit GatheringStream(next_layer_type&& stream) : next_(std::move(stream)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }

    // `onRoom` runs when a send has left and the owner may gather again; a
    // send on its way keeps `owner` alive.
    void watch(std::weak_ptr<void> owner, std::function<void()> onRoom) {
        owner_ = std::move(owner);
        onRoom_ = std::move(onRoom);
    }
    // A message of the owner's, in one frame: binary, or text.
    void gather(bool binary, std::string_view payload) { appendFrame(gathered_, binary, payload); }
    void send() {
        if (sending_ || gathered_.empty() || failed_) return;
        // Most often the client's socket has room and it all goes now,
        // without a wait to arm and a handler to run after.
        boost::beast::error_code ec;
        if (!nonBlocking_) {
            next_.socket().non_blocking(true, ec);
            nonBlocking_ = !ec;
        }
        const std::size_t sent = ec ? 0 : next_.socket().write_some(boost::asio::buffer(gathered_), ec);
        if (!ec && sent == gathered_.size()) {
            gathered_.clear();
            return;
        }
        if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
            failed_ = ec;
            return;
        }
        gathered_.erase(0, sent);
        sending_ = true;
        leaving_.swap(gathered_);
        boost::asio::async_write(next_, boost::asio::buffer(leaving_),
                                 [this, keep = owner_.lock()](boost::beast::error_code ec, std::size_t) {
                                     sending_ = false;
                                     leaving_.clear();
                                     if (ec) failed_ = ec;
                                     send();
                                     if (onRoom_) onRoom_();
                                 });
    }
    bool backlogged() const { return failed_ || (sending_ && gathered_.size() >= kGatheredBytes); }
    // A send failed: the client is gone, or its connection broken.
    bool failed() const { return static_cast<bool>(failed_); }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
            [this](auto done, const ConstBuffers& b) {
                std::size_t n = 0;
                if (!failed_) {
                    n = boost::asio::buffer_size(b);
                    const std::size_t at = gathered_.size();
                    gathered_.resize(at + n);
                    boost::asio::buffer_copy(boost::asio::buffer(&gathered_[at], n), b);
                    if (!sendDue_) {
                        sendDue_ = true;
                        boost::asio::post(get_executor(), [this, keep = owner_.lock()] {
                            sendDue_ = false;
                            send();
                        });
                    }
                }
                // Never before this returns: the WebSocket expects its
                // handler later, as from any stream.
                boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::move(done), failed_, n));
            },
            handler, buffers);
    }

private:
    next_layer_type next_;
    std::string gathered_;  // written, waiting to be sent
    std::string leaving_;   // being sent
    bool sending_ = false;
    bool sendDue_ = false;
    bool nonBlocking_ = false;  // set once: each setting is a system call
    boost::beast::error_code failed_;  // the stream's writes fail from the first that failed
    std::weak_ptr<void> owner_;
    std::function<void()> onRoom_;
};

// How the WebSocket ends its connection: what is gathered goes first, as
// far as it can.
inline void teardown(boost::beast::role_type role, GatheringStream& s, boost::beast::error_code& ec) {
    s.send();
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer().socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream& s, Handler&& handler) {
    s.send();
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace serve
