/*
 * Turns one datagram of OSC messages into a list of actions and a tally of refusals. readDatagram
 * hands the bytes to the packet reader, which calls CommandSink for the messages; the sink looks
 * the address up in a table and lets that row's function read the arguments through Arguments. A
 * message yields one action or one counted refusal, and a refused one leaves the actions before it
 * in place. A datagram that cannot be read as a whole yields no actions.
 */
#include "control/commands.hpp"

#include <cstring>
#include <string_view>

#include "osc/osc_reader.hpp"

namespace control {
namespace {

// The arguments of one message, taken one at a time against its type tags;
// each read checks that its bytes are inside the message.
class Arguments {
public:
    explicit Arguments(const oscpkt::MessageView& m) : m_(m) {}

    // The view points into the message's own bytes and is good only as long as they are.
    bool text(std::string_view& out) {
        if (!nextTag('s')) return false;
        const unsigned char* p = m_.arguments + at_;
        const std::size_t left = m_.argumentBytes - at_;
        const void* nul = std::memchr(p, 0, left);
        if (nul == nullptr) return false;
        const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p);
        // Room for the text, its zero and the padding to a multiple of four: length 3 takes 4
        // bytes, length 4 takes 8, length 5 takes 8.
        const std::size_t padded = (length + 4) & ~std::size_t{3};
        if (padded > left) return false;
        out = std::string_view(reinterpret_cast<const char*>(p), length);
        at_ += padded;
        return true;
    }
    bool int32(std::int32_t& out) {
        // nextTag has to come first: it makes sure at_ is not past argumentBytes, without which
        // the unsigned subtraction would wrap to a huge count.
        if (!nextTag('i') || m_.argumentBytes - at_ < 4) return false;
        const std::uint32_t word = oscpkt::readBigEndian32(m_.arguments + at_);
        std::memcpy(&out, &word, sizeof out);
        at_ += 4;
        return true;
    }
    bool none() const { return m_.typeTags.empty(); }
    bool end() const { return tag_ == m_.typeTags.size(); }

private:
    // Steps past the tag even if the value then turns out not to fit, so a caller must give up on
    // the first false.
    bool nextTag(char wanted) {
        if (tag_ >= m_.typeTags.size() || m_.typeTags[tag_] != wanted || at_ > m_.argumentBytes) return false;
        ++tag_;
        return true;
    }
    const oscpkt::MessageView& m_;
    std::size_t tag_ = 0, at_ = 0;
};

using Read = bool (*)(Arguments& args, map::Action& out);

bool recenter(Arguments& args, map::Action& out) {
    if (args.none()) {
        out = map::Action::recenter(map::kBothHands);
        return true;
    }
    std::string_view hand;
    // Asking for the end refuses surplus arguments, so "left" followed by anything more is not
    // taken as "left".
    if (!args.text(hand) || !args.end()) return false;
    if (hand != "left" && hand != "right") return false;
    out = map::Action::recenter(hand == "left" ? map::kLeftHand : map::kRightHand);
    return true;
}

bool solo(Arguments& args, map::Action& out) {
    if (args.none()) {
        out = map::Action::endSolo();
        return true;
    }
    std::string_view file, rule;
    // A false from map::Action::solo counts as wrong arguments too, since a reading function has
    // only one way to fail.
    return args.text(file) && args.text(rule) && args.end() && map::Action::solo(file, rule, out);
}

bool mute(Arguments& args, map::Action& out) {
    std::string_view file, rule;
    std::int32_t on = 0;
    // There is no form without arguments here: the switch must be given, and numbers other than 0
    // and 1 are refused rather than taken as on.
    if (!args.text(file) || !args.text(rule) || !args.int32(on) || !args.end() || (on != 0 && on != 1)) return false;
    return map::Action::mute(file, rule, on == 1, out);
}

bool resend(Arguments& args, map::Action& out) {
    if (!args.none()) return false;
    out = map::Action::resend();
    return true;
}

// /learn s MAP s RULE starts learning a rule's range; /learn alone ends
// it, and the range is written into the rule's scale.
bool learn(Arguments& args, map::Action& out) {
    if (args.none()) {
        out = map::Action::endLearn();
        return true;
    }
    std::string_view file, rule;
    return args.text(file) && args.text(rule) && args.end() && map::Action::learn(file, rule, out);
}

// One row a command: a new one is its reading function and its row here.
struct Command {
    std::string_view address;
    Read read;
};
constexpr Command kCommands[] = {
    {"/recenter", recenter},
    {"/solo", solo},
    {"/mute", mute},
    {"/resend", resend},
    {"/learn", learn},
};

class CommandSink : public oscpkt::MessageSink {
public:
    explicit CommandSink(Reading& r) : r_(r) {}
    bool onMessage(const oscpkt::MessageView& m) override {
        // Checked before the append below, so actionCount never passes kMostMessages.
        if (r_.actionCount == kMostMessages) return false;
        const Command* command = nullptr;
        // Addresses must match in full, so "/solo/x" is unknown.
        for (const Command& c : kCommands)
            if (c.address == m.address) command = &c;
        Arguments args(m);
        map::Action action;
        if (command == nullptr) {
            refuse(Refusal::unknownAddress, m.address);
        } else if (!command->read(args, action)) {
            refuse(Refusal::wrongArguments, m.address);
        } else {
            r_.actions[r_.actionCount++] = action;
        }
        return true;
    }

private:
    void refuse(Refusal why, std::string_view address) {
        // Only the first refusal keeps its address and reason, while the counts take in later ones
        // too. The address is held as pointer and size, not copied, so the bytes it lies in must
        // outlive its use.
        if (r_.firstRefusedAddress == nullptr) {
            r_.firstRefusedAddress = address.data();
            r_.firstRefusedSize = address.size();
            r_.firstRefusal = why;
        }
        ++r_.refused[static_cast<std::size_t>(why)];
    }
    Reading& r_;
};

}  // namespace

const char* refusalText(Refusal r) {
    switch (r) {
        case Refusal::unknownAddress: return "unknown address";
        case Refusal::wrongArguments: return "wrong arguments";
        case Refusal::unknownRule: return "unknown map or rule";
        case Refusal::junk: return "unreadable";
    }
    return "?";
}

// Written out by hand: a new row in kCommands has to be added here as well.
const char* knownAddresses() { return "/recenter, /solo, /mute, /resend, /learn"; }

Reading readDatagram(const unsigned char* data, std::size_t size) {
    Reading r;
    CommandSink sink(r);
    if (oscpkt::readPacket(data, size, sink, kMostMessages) != oscpkt::ReadError::none) {
        // Whatever came before the fault is not acted on either.
        r = Reading();
        // One for the whole datagram, however many messages were read before the fault; their
        // refusals went with the reset.
        r.refused[static_cast<std::size_t>(Refusal::junk)] = 1;
    }
    return r;
}

}  // namespace control
