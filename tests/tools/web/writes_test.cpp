// What the web side decides about a write from its text alone: the token's
// encoding against RFC 4648's own vectors, the Authorization header, and
// the bodies of POST /set and /action.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/rules.hpp"

namespace {

std::string encoded(const std::string& bytes) {
    return web::base64url(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Writes, TokenIsBase64urlWithoutPadding) {
    // RFC 4648, section 10, without the padding; then the two letters in
    // which base64url differs from base64 ("+/8=" there).
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [bytes, text] : vectors) EXPECT_EQ(encoded(bytes), text) << bytes;
    EXPECT_EQ(encoded(std::string(18, '\0')).size(), 24u);
}

TEST(Writes, BearerMustCarryTheTokenExactly) {
    const std::string token = "AxQqsIrsfuJTXUnBxEKH-eP_";
    const struct {
        const char* header;  // nullptr: none
        bool accepted;
    } cases[] = {
        {"Bearer AxQqsIrsfuJTXUnBxEKH-eP_", true},
        {"bearer AxQqsIrsfuJTXUnBxEKH-eP_", true},  // the scheme has no case (RFC 9110, 11.1)
        {nullptr, false},
        {"", false},
        {"Bearer ", false},
        {"Bearer AxQqsIrsfuJTXUnBxEKH-eP", false},    // one short
        {"Bearer AxQqsIrsfuJTXUnBxEKH-eP_x", false},  // one over
        {"Bearer axQqsIrsfuJTXUnBxEKH-eP_", false},   // the token has case
        {"Basic AxQqsIrsfuJTXUnBxEKH-eP_", false},
        {"BearerXAxQqsIrsfuJTXUnBxEKH-eP_", false},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> h = c.header ? std::optional<std::string_view>(c.header) : std::nullopt;
        EXPECT_EQ(web::bearerMatches(h, token), c.accepted) << (c.header ? c.header : "(none)");
    }
    EXPECT_FALSE(web::bearerMatches(std::string_view("Bearer "), ""));
}

TEST(Writes, SetBodyTakesNumbersAndArrays) {
    web::SetBody b;
    std::string why;
    ASSERT_TRUE(web::parseSetBody(
        R"( {"map": "hands.toml", "rule": "\/left\/x", "key": "scale", "value": [-600, 6e2, 0.0, 1], "version": "00ff"} )",
        b, why))
        << why;
    EXPECT_EQ(b.map, "hands.toml");
    EXPECT_EQ(b.rule, "/left/x");
    EXPECT_EQ(b.key, "scale");
    EXPECT_EQ(b.version, "00ff");
    EXPECT_EQ(b.values, (std::vector<double>{-600, 600, 0, 1}));
    ASSERT_TRUE(web::parseSetBody(R"({"map":"m","rule":"r","key":"smooth.beta","value":0.02,"version":"v"})", b, why));
    EXPECT_EQ(b.values, std::vector<double>{0.02});
}

TEST(Writes, RefusesBodiesItCannotUse) {
    const char* bodies[] = {
        "",
        "[]",
        "{",
        R"({"map":"m","rule":"r","key":"k","value":1})",                              // no version
        R"({"map":"m","rule":"r","key":"k","value":"1","version":"v"})",              // a string
        R"({"map":"m","rule":"r","key":"k","value":[],"version":"v"})",               // no number
        R"({"map":"m","rule":"r","key":"k","value":1e999,"version":"v"})",            // not finite
        R"({"map":"m","rule":"r","key":"k","value":1,"version":"v","x":1})",          // a field of no use
        R"({"map":"m","map":"n","rule":"r","key":"k","value":1,"version":"v"})",      // twice
        R"({"map":"","rule":"r","key":"k","value":1,"version":"v"})",                 // empty
        R"({"map":"m","rule":"r","key":"k","value":{"a":1},"version":"v"})",          // nested
        R"({"map":"m","rule":"r","key":"k","value":true,"version":"v"})",
        R"({"map":"m\u0041","rule":"r","key":"k","value":1,"version":"v"})",          // an escape it does not take
        R"({"map":"m","rule":"r","key":"k","value":1,"version":"v"} x)",              // more after it
        "{\"map\":\"m\nn\",\"rule\":\"r\",\"key\":\"k\",\"value\":1,\"version\":\"v\"}",  // a raw control character
    };
    for (const char* body : bodies) {
        web::SetBody b;
        std::string why;
        EXPECT_FALSE(web::parseSetBody(body, b, why)) << body;
        EXPECT_FALSE(why.empty()) << body;
    }
}

TEST(Writes, ActionBodyNamesHands) {
    const struct {
        const char* body;
        bool good;
        unsigned hands;
    } cases[] = {
        {R"({"action":"recenter","hands":"left"})", true, 1},
        {R"({"action":"recenter","hands":"right"})", true, 2},
        {R"({"action":"recenter","hands":"both"})", true, 3},
        {R"({"action":"solo","map":"hands.toml","rule":"/left/x"})", true, 0},
        {R"({"action":"recenter","hands":"sideways"})", false, 0},
        {R"({"map":"hands.toml"})", false, 0},
        {R"({"action":"solo","rule":5})", false, 0},
    };
    for (const auto& c : cases) {
        web::ActionBody a;
        std::string why;
        EXPECT_EQ(web::parseActionBody(c.body, a, why), c.good) << c.body << ": " << why;
        if (c.good) {
            EXPECT_EQ(a.hands, c.hands) << c.body;
        }
    }
}

}  // namespace
