// liblo, not our code, as the listener: a liblo server on UDP port 7022
// decodes the real trackosc's datagrams for about a second, and every bundle
// it hands over holds the 52 messages in order, with their types, and the
// immediate time tag.
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge_process.hpp"
#include "osc_decode.hpp"

namespace {

struct Heard {
    struct Bundle {
        lo_timetag time{};
        std::vector<std::string> addresses;
        std::string types;
        bool ended = false;
    };
    std::vector<Bundle> bundles;
    int messagesOutside = 0;
    std::string serverError;
};

int onBundleStart(lo_timetag time, void* data) {
    auto* heard = static_cast<Heard*>(data);
    heard->bundles.emplace_back();
    heard->bundles.back().time = time;
    return 0;
}

int onBundleEnd(void* data) {
    auto* heard = static_cast<Heard*>(data);
    if (!heard->bundles.empty()) heard->bundles.back().ended = true;
    return 0;
}

int onMessage(const char* path, const char* types, lo_arg**, int, lo_message, void* data) {
    auto* heard = static_cast<Heard*>(data);
    if (heard->bundles.empty() || heard->bundles.back().ended) {
        ++heard->messagesOutside;
        return 0;
    }
    heard->bundles.back().addresses.emplace_back(path);
    heard->bundles.back().types += types;
    return 0;
}

Heard* g_heard = nullptr;
void onServerError(int number, const char* message, const char* where) {
    if (g_heard != nullptr && g_heard->serverError.empty())
        g_heard->serverError = std::to_string(number) + " " + (message ? message : "") + " " + (where ? where : "");
}

TEST(LibloListenerTest, EveryBundleHoldsTheFiftyTwoMessagesInOrder) {
    Heard heard;
    g_heard = &heard;
    // liblo 0.31 binds a UDP server to every IPv4 address (0.0.0.0), which
    // includes 127.0.0.1, where trackosc sends.
    lo_server server = lo_server_new_with_proto("7022", LO_UDP, onServerError);
    ASSERT_NE(server, nullptr) << heard.serverError;
    lo_server_add_bundle_handlers(server, onBundleStart, onBundleEnd, &heard);
    lo_server_add_method(server, nullptr, nullptr, onMessage, &heard);

    BridgeProcess bridge({TRACKOSC_EXE});
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1200)) lo_server_recv_noblock(server, 50);
    EXPECT_TRUE(bridge.stop());
    lo_server_free(server);
    g_heard = nullptr;

    EXPECT_EQ(heard.serverError, "");
    EXPECT_EQ(heard.messagesOutside, 0) << "messages outside a bundle";
    ASSERT_GE(heard.bundles.size(), 200u);
    std::string expectedTypes = expectedTagsPerController() + expectedTagsPerController();
    for (std::size_t n = 0; n < heard.bundles.size(); ++n) {
        const Heard::Bundle& b = heard.bundles[n];
        if (!b.ended && n + 1 == heard.bundles.size()) continue;  // cut off by the end of listening
        ASSERT_TRUE(b.ended) << "bundle " << n;
        ASSERT_EQ(b.time.sec, 0u) << "bundle " << n;
        ASSERT_EQ(b.time.frac, 1u) << "bundle " << n << ": the time tag is 'immediately'";
        ASSERT_EQ(b.addresses, expectedAddresses()) << "bundle " << n;
        ASSERT_EQ(b.types, expectedTypes) << "bundle " << n;
    }
}

}  // namespace
