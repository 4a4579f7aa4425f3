/*
 * Keeps the two request and message limits, turns failed reads into answers or silent closes, and
 * builds the responses the sessions send. Both limits take the time from their caller and hold no
 * lock.
 */
#include "serve/http.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace serve {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Time since the last call refills the bucket, up to the burst. From empty, 10 ms give half a
// token and a refusal, which costs nothing; 10 ms later the token is whole.
bool RequestBucket::take(std::int64_t nowNs) {
    tokens_ = std::min(kBurst, tokens_ + static_cast<double>(nowNs - lastNs_) * 1e-9 * kPerSecond);
    lastNs_ = nowNs;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

// Counts restart at each whole second of the clock, not one second after the first message.
bool MessageCount::within(int most, std::int64_t nowNs) {
    const std::int64_t second = nowNs / 1000000000;
    if (second != second_) {
        second_ = second;
        count_ = 0;
    }
    return ++count_ <= most;
}

std::optional<Refusal> refusalOf(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == boost::asio::error::operation_aborted)
        return std::nullopt;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return Refusal{http::status::request_header_fields_too_large, "request head too large\n"};
    if (ec == http::error::body_limit) return Refusal{http::status::payload_too_large, "no body expected\n"};
    return Refusal{http::status::bad_request, "malformed request\n"};
}

std::shared_ptr<Response> responseOf(http::status status, const char* type, std::string body, bool headOnly) {
    auto response = std::make_shared<Response>(status, 11);
    response->set(http::field::server, "trackosc-tap");
    if (status != http::status::no_content) response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    response->body() = std::move(body);
    response->prepare_payload();
    // Only after prepare_payload, so Content-Length still tells the size of the body left out.
    if (headOnly) response->body().clear();
    return response;
}

void closeStream(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace serve
