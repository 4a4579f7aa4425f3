// The anchor for trackosc-tap --web's latency: the least a relay can do with
// Boost.Beast. UDP in, one WebSocket client out, each datagram written as
// it arrives, blocking, with Nagle off as any live relay has it.
// Usage: web_relay UDP_PORT WS_PORT (both 127.0.0.1).
#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    using asio::ip::udp;
    if (argc != 3) return 2;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    asio::io_context ioc;
    udp::socket in(ioc, {loopback, static_cast<unsigned short>(std::atoi(argv[1]))});
    tcp::acceptor acceptor(ioc, {loopback, static_cast<unsigned short>(std::atoi(argv[2]))});
    boost::beast::websocket::stream<tcp::socket> out(acceptor.accept());
    out.next_layer().set_option(tcp::no_delay(true));
    out.accept();
    out.binary(true);
    static unsigned char buffer[65536];
    for (;;) out.write(asio::buffer(buffer, in.receive(asio::buffer(buffer))));
}
