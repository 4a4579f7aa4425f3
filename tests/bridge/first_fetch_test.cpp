// Before the tracker writes anything the sample storage is all zero, so a
// missing tracker sends zeros rather than whatever memory held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.hpp"
#include "message_table.hpp"
#include "osc_decode.hpp"
#include "scripted_tracker.hpp"

namespace {

TEST(FirstFetchTest, TrackerThatWritesNothingYieldsZeros) {
    // With both writes off and a failing result, the values that reach the messages can come only
    // from the storage as the process started with it.
    scripted::tracker().writes[0] = scripted::tracker().writes[1] = false;
    scripted::tracker().result = SIXENSE_FAILURE;
    // Storage keeps its contents between fetches, so a fetch by an earlier test in this process
    // could leave values behind and spoil the premise.
    ASSERT_TRUE(scripted::tracker().fetched.empty()) << "must run in a fresh process";
    for (int controller = 0; controller < 2; ++controller) {
        oscpkt::PacketWriter writer;
        writer.startBundle(oscpkt::TimeTag::immediate());
        std::vector<oscpkt::Message> messages;
        for (std::size_t row = 0; row < 26; ++row)
            messages.emplace_back(expectedAddresses()[controller * 26 + row], oscpkt::TimeTag::immediate());
        trackosc::addControllerMessages(controller, messages.data(), writer);
        DecodedBundle bundle;
        std::string why;
        ASSERT_TRUE(decodeBundle(bytesOf(writer.packetData(), writer.packetSize()), bundle, why)) << why;
        ASSERT_EQ(bundle.messages.size(), 26u);
        // The comparison is on raw bits, so it covers integer 0 and float +0.0 alike, while -0.0
        // (0x80000000) would fail.
        for (const DecodedMessage& m : bundle.messages) EXPECT_EQ(m.args.at(0), 0u) << m.address;
    }
}

}  // namespace
