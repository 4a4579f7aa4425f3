// Frames put straight into a WebSocket's stream: their heads as RFC 6455
// writes them, and a connection that stays whole when the WebSocket's own
// frames come between them, read by Beast's client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "serve/gathering_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Takes ints because a braced list of char would reject values such as 0x82 as narrowing where
// char is signed. Appending one at a time also keeps the zero bytes, which a C string would end
// at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

TEST(GatheringStream, FrameHeadsByLength) {
    struct Case {
        bool binary;
        std::size_t length;
        std::string head;
    };
    // Lengths on both sides of each change of form: up to 125 the second byte is the length
    // itself, 126 there announces two length bytes, 127 announces eight, high byte first. So 1056
    // = 0x0420 gives 04 20. The mask bit stays clear, as a server's frames must have it.
    const std::vector<Case> cases = {
        {true, 0, bytes({0x82, 0x00})},
        {false, 5, bytes({0x81, 0x05})},
        {true, 125, bytes({0x82, 0x7d})},
        {true, 126, bytes({0x82, 0x7e, 0x00, 0x7e})},
        {true, 1056, bytes({0x82, 0x7e, 0x04, 0x20})},  // a bundle's 52 messages
        {true, 65535, bytes({0x82, 0x7e, 0xff, 0xff})},
        {true, 65536, bytes({0x82, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        std::string out = "x";  // appended to, not replaced
        const std::string payload(c.length, 'p');
        serve::appendFrame(out, c.binary, payload);
        EXPECT_EQ(out, "x" + c.head + payload) << c.length << " bytes";
    }
}

TEST(GatheringStream, FramesAndTheWebSocketsOwnReachAClientWhole) {
    asio::io_context ioc{1};
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    websocket::stream<tcp::socket> client(ioc);
    // One thread can connect before it accepts: the acceptor already listens, so the system
    // completes the connection and queues it.
    client.next_layer().connect(acceptor.local_endpoint());
    tcp::socket accepted(ioc);
    acceptor.accept(accepted);

    websocket::stream<serve::GatheringStream> server(beast::tcp_stream(std::move(accepted)));
    bool accepted_ = false, shook = false;
    // Both halves of the handshake are only started here and progress together in run(); a
    // blocking call on either side would wait for the other forever.
    server.async_accept([&](beast::error_code ec) { accepted_ = !ec; });
    client.async_handshake("127.0.0.1", "/", [&](beast::error_code ec) { shook = !ec; });
    ioc.run();
    ASSERT_TRUE(accepted_ && shook);
    // A run() that ends for want of work leaves the context stopped, and the next would return at
    // once without this.
    ioc.restart();

    // Two of ours, a ping of the WebSocket's own between them, a third.
    server.next_layer().gather(true, std::string("\x01\x02\x03", 3));
    server.next_layer().gather(false, "text");
    server.async_ping({}, [](beast::error_code) {});
    ioc.run();
    ioc.restart();
    server.next_layer().gather(true, std::string(300, 'z'));
    server.next_layer().send();
    ioc.run();

    std::vector<std::pair<bool, std::string>> got;
    // Nothing runs the context any more, so all three frames must have left by now. Beast's read
    // handles the ping itself, so only data messages are collected.
    for (int i = 0; i < 3; ++i) {
        beast::flat_buffer b;
        client.read(b);
        got.emplace_back(client.got_binary(), beast::buffers_to_string(b.data()));
    }
    const std::vector<std::pair<bool, std::string>> want = {
        {true, std::string("\x01\x02\x03", 3)}, {false, "text"}, {true, std::string(300, 'z')}};
    EXPECT_EQ(got, want);
}

}  // namespace
