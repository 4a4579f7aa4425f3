// The control port's messages as bytes written out by hand from OSC 1.0,
// and what each comes to: the action, or the kind of refusal.
#include <gtest/gtest.h>

#include <string>

#include "control/commands.hpp"

namespace {

using control::Refusal;

// A datagram from a literal that holds its own NULs.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    // N counts the NUL the compiler puts after the literal, so N - 1 drops that one and keeps
    // those written out: "/x\0\0,\0\0\0" comes to 8 bytes. Building the string from the pointer
    // alone would stop at the first NUL and leave "/x".
    return std::string(text, N - 1);
}

control::Reading read(const std::string& d) {
    return control::readDatagram(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

// The refusals are counters indexed by the enum's own value, so a Refusal must stay usable as an
// index into that array.
std::uint32_t refused(const control::Reading& r, Refusal why) { return r.refused[static_cast<std::size_t>(why)]; }

// 8 + 4 + 12 + 4 = 28 bytes, the size the bundle test writes before it as \x1c; a longer name here
// must change that too.
const std::string kSoloJoy = bytes("/solo\0\0\0,ss\0hands.toml\0\0joy\0");

TEST(ControlMessages, EachValidMessageIsItsAction) {
    struct Row {
        const char* what;
        std::string datagram;
        map::Action::Kind kind;
        // A message that names no hand is expected to carry both.
        unsigned hands;
        bool on;
    };
    // An OSC string ends in one to four NULs, up to a multiple of 4. So ",ss" takes one but ",ssi"
    // takes four, and in the mute rows the first NUL after "joy" ends the name while the last four
    // bytes are the big-endian int.
    const Row rows[] = {
        {"both hands", bytes("/recenter\0\0\0,\0\0\0"), map::Action::Kind::recenter, map::kBothHands, true},
        {"left hand", bytes("/recenter\0\0\0,s\0\0left\0\0\0\0"), map::Action::Kind::recenter, map::kLeftHand, true},
        {"right hand", bytes("/recenter\0\0\0,s\0\0right\0\0\0"), map::Action::Kind::recenter, map::kRightHand, true},
        {"solo", kSoloJoy, map::Action::Kind::solo, map::kBothHands, true},
        {"end of solo", bytes("/solo\0\0\0,\0\0\0"), map::Action::Kind::endSolo, map::kBothHands, true},
        {"mute", bytes("/mute\0\0\0,ssi\0\0\0\0hands.toml\0\0joy\0\0\0\0\1"), map::Action::Kind::mute, map::kBothHands,
         true},
        {"unmute", bytes("/mute\0\0\0,ssi\0\0\0\0hands.toml\0\0joy\0\0\0\0\0"), map::Action::Kind::mute,
         map::kBothHands, false},
        {"resend", bytes("/resend\0,\0\0\0"), map::Action::Kind::resend, map::kBothHands, true},
        {"learn", bytes("/learn\0\0,ss\0hands.toml\0\0joy\0"), map::Action::Kind::learn, map::kBothHands, true},
        {"end of learn", bytes("/learn\0\0,\0\0\0"), map::Action::Kind::endLearn, map::kBothHands, true},
    };
    for (const Row& row : rows) {
        const control::Reading r = read(row.datagram);
        // Stops the test here, since actions[0] means nothing without an action.
        ASSERT_EQ(r.actionCount, 1u) << row.what;
        EXPECT_EQ(r.actions[0].kind, row.kind) << row.what;
        EXPECT_EQ(r.actions[0].hands, row.hands) << row.what;
        EXPECT_EQ(r.actions[0].on, row.on) << row.what;
        // Unmute counts as named too: it is the mute kind with `on` false. The other kinds must
        // leave both names empty.
        const bool named = row.kind == map::Action::Kind::solo || row.kind == map::Action::Kind::mute ||
                           row.kind == map::Action::Kind::learn;
        EXPECT_STREQ(r.actions[0].map, named ? "hands.toml" : "") << row.what;
        EXPECT_STREQ(r.actions[0].rule, named ? "joy" : "") << row.what;
    }
}

TEST(ControlMessages, EachInvalidMessageIsRefusedByKind) {
    const std::string tooLong(64, 'x');  // a name without room for its NUL in an action
    struct Row {
        const char* what;
        std::string datagram;
        Refusal why;
    };
    // Rows that are well-formed OSC fail on their address or arguments; those that can't be read
    // as OSC at all are junk. The 64-character name is followed by four NULs because 64 is already
    // a multiple of 4, so only its length is wrong. The float row holds 1.0, a fitting value under
    // the wrong tag, and "joyj" keeps the size a multiple of 4 so that the missing NUL alone is at
    // fault.
    const Row rows[] = {
        {"unknown address", bytes("/unlearn\0\0\0\0,\0\0\0"), Refusal::unknownAddress},
        {"learn with one name", bytes("/learn\0\0,s\0\0hands.toml\0\0"), Refusal::wrongArguments},
        {"an address that only starts like one", bytes("/resend/now\0,\0\0\0"), Refusal::unknownAddress},
        {"solo with an int", bytes("/solo\0\0\0,i\0\0\0\0\0\3"), Refusal::wrongArguments},
        {"solo with one name", bytes("/solo\0\0\0,s\0\0hands.toml\0\0"), Refusal::wrongArguments},
        {"solo with three names", bytes("/solo\0\0\0,sss\0\0\0\0a\0\0\0b\0\0\0c\0\0\0"), Refusal::wrongArguments},
        {"solo of an empty name", bytes("/solo\0\0\0,ss\0hands.toml\0\0\0\0\0\0"), Refusal::wrongArguments},
        {"solo of a name too long", "/solo" + std::string(3, '\0') + bytes(",ss\0a\0\0\0") + tooLong + std::string(4, '\0'),
         Refusal::wrongArguments},
        {"mute with 2", bytes("/mute\0\0\0,ssi\0\0\0\0hands.toml\0\0joy\0\0\0\0\2"), Refusal::wrongArguments},
        {"mute with a float", bytes("/mute\0\0\0,ssf\0\0\0\0hands.toml\0\0joy\0\x3f\x80\0\0"), Refusal::wrongArguments},
        {"mute without its flag", bytes("/mute\0\0\0,ss\0hands.toml\0\0joy\0"), Refusal::wrongArguments},
        {"recentre of no hand", bytes("/recenter\0\0\0,s\0\0both\0\0\0\0"), Refusal::wrongArguments},
        {"resend with an argument", bytes("/resend\0,i\0\0\0\0\0\1"), Refusal::wrongArguments},
        {"text", bytes("hello\0\0\0"), Refusal::junk},
        {"a size that is not a multiple of 4", bytes("/resend\0,\0\0"), Refusal::junk},
        {"an unknown type tag", bytes("/resend\0,x\0\0\0\0\0\0"), Refusal::junk},
        {"a string without its NUL", bytes("/solo\0\0\0,ss\0hands.toml\0\0joyj"), Refusal::junk},
        {"nothing", std::string(), Refusal::junk},
    };
    for (const Row& row : rows) {
        const control::Reading r = read(row.datagram);
        EXPECT_EQ(r.actionCount, 0u) << row.what;
        EXPECT_EQ(refused(r, row.why), 1u) << row.what;
    }
}

TEST(ControlMessages, ABundleIsEachOfItsMessagesAndNothingOfJunk) {
    const std::string resend = bytes("/resend\0,\0\0\0");  // 12 bytes
    const std::string unknown = bytes("/x\0\0,\0\0\0");   // 8 bytes
    // The 16 bytes of a bundle's header: "#bundle" with its NUL, then the 8-byte time tag 1,
    // immediately.
    const std::string head = bytes("#bundle\0\0\0\0\0\0\0\0\1");
    const std::string inner = head + bytes("\0\0\0\x0c") + resend;  // 16 + 4 + 12 = 32 bytes
    // Each element follows its big-endian size: 12, 8, 32 for the nested bundle, 28.
    const std::string both = head + bytes("\0\0\0\x0c") + resend + bytes("\0\0\0\x08") + unknown + bytes("\0\0\0\x20") +
                             inner + bytes("\0\0\0\x1c") + kSoloJoy;
    const control::Reading r = read(both);
    // The resend, the nested bundle's resend and the solo, in datagram order; the unknown address
    // between them is counted without stopping the rest.
    ASSERT_EQ(r.actionCount, 3u);
    EXPECT_EQ(r.actions[0].kind, map::Action::Kind::resend);
    EXPECT_EQ(r.actions[1].kind, map::Action::Kind::resend);
    EXPECT_EQ(r.actions[2].kind, map::Action::Kind::solo);
    EXPECT_EQ(refused(r, Refusal::unknownAddress), 1u);
    EXPECT_EQ(std::string(r.firstRefusedAddress, r.firstRefusedSize), "/x");

    // A good message before an element that runs past the end: none of it.
    const control::Reading cut = read(head + bytes("\0\0\0\x0c") + resend + bytes("\0\0\0\x40") + resend);
    EXPECT_EQ(cut.actionCount, 0u);
    EXPECT_EQ(refused(cut, Refusal::junk), 1u);

    // Sixteen messages are taken; seventeen are junk.
    std::string sixteen = head, seventeen;
    for (int i = 0; i < 16; ++i) sixteen += bytes("\0\0\0\x0c") + resend;
    seventeen = sixteen + bytes("\0\0\0\x0c") + resend;
    EXPECT_EQ(read(sixteen).actionCount, 16u);
    // The seventeenth message voids the sixteen before it; the list is not cut to what fits.
    EXPECT_EQ(read(seventeen).actionCount, 0u);
    EXPECT_EQ(refused(read(seventeen), Refusal::junk), 1u);
}

}  // namespace
