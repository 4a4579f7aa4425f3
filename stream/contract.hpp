// What a listener receives, written once: the port, the period, the 52
// messages of a bundle in order with each one's address and type, the rows
// that programs reading the stream name, and the bundle's size. The bridge
// builds its messages from this; the companions decode, reshape and show
// the stream from it. It depends on the standard library alone, so nothing
// that reads the stream needs the tracker SDK.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trackosc {

// Where the bridge sends and the companions listen by default.
constexpr int kStreamPort = 7022;

// One bundle per period: 250 a second, on a fixed grid.
constexpr double kPeriodSeconds = 0.004;
constexpr std::int64_t kPeriodNs = 4000000;
static_assert(kPeriodSeconds * 1e9 == static_cast<double>(kPeriodNs), "one period, two units");

constexpr int kControllers = 2;
constexpr std::size_t kRowsPerController = 26;
constexpr std::size_t kValues = kControllers * kRowsPerController;

// Controller 0's addresses begin with "/l", controller 1's with "/r",
// whichever hand holds it.
constexpr std::string_view kHandPrefix[kControllers] = {"/l", "/r"};

// The one argument of each message.
enum class Tag : char { float32 = 'f', int32 = 'i' };

struct StreamRow {
    std::string_view address[kControllers];  // "/l/…", "/r/…"
    Tag tag;
};

// Rows by what they carry. Within a group, rows follow each other:
// position x, y, z; joystick x, y; the seven buttons; quaternion x, y, z, w;
// the matrix row by row ([0][0], [0][1], … [2][2]).
namespace row {
constexpr std::size_t position = 0;
constexpr std::size_t joystick = 3;
constexpr std::size_t trigger = 5;
constexpr std::size_t buttons = 6;
constexpr std::size_t buttonCount = 7;
constexpr std::size_t quaternion = 13;
constexpr std::size_t matrix = 17;
}  // namespace row

// One controller's rows in bundle order; controller 0's 26 messages come
// first, then controller 1's.
constexpr std::array<StreamRow, kRowsPerController> streamRows = {{
    {{"/l/p/x", "/r/p/x"}, Tag::float32},
    {{"/l/p/y", "/r/p/y"}, Tag::float32},
    {{"/l/p/z", "/r/p/z"}, Tag::float32},
    {{"/l/j/x", "/r/j/x"}, Tag::int32},
    {{"/l/j/y", "/r/j/y"}, Tag::int32},
    {{"/l/t/t", "/r/t/t"}, Tag::int32},
    {{"/l/b/1", "/r/b/1"}, Tag::int32},
    {{"/l/b/2", "/r/b/2"}, Tag::int32},
    {{"/l/b/3", "/r/b/3"}, Tag::int32},
    {{"/l/b/4", "/r/b/4"}, Tag::int32},
    {{"/l/b/s", "/r/b/s"}, Tag::int32},
    {{"/l/b/b", "/r/b/b"}, Tag::int32},
    {{"/l/b/j", "/r/b/j"}, Tag::int32},
    {{"/l/r/x", "/r/r/x"}, Tag::float32},
    {{"/l/r/y", "/r/r/y"}, Tag::float32},
    {{"/l/r/z", "/r/r/z"}, Tag::float32},
    {{"/l/r/q", "/r/r/q"}, Tag::float32},
    {{"/l/0/0", "/r/0/0"}, Tag::float32},
    {{"/l/0/1", "/r/0/1"}, Tag::float32},
    {{"/l/0/2", "/r/0/2"}, Tag::float32},
    {{"/l/1/0", "/r/1/0"}, Tag::float32},
    {{"/l/1/1", "/r/1/1"}, Tag::float32},
    {{"/l/1/2", "/r/1/2"}, Tag::float32},
    {{"/l/2/0", "/r/2/0"}, Tag::float32},
    {{"/l/2/1", "/r/2/1"}, Tag::float32},
    {{"/l/2/2", "/r/2/2"}, Tag::float32},
}};

// The buttons as a player knows them, in row order.
constexpr std::string_view kButtonNames[row::buttonCount] = {"1", "2", "3", "4", "start", "bumper", "joystick"};

// The rows by name, for people who write the values down (maps, the
// page): a hand's name, a dot, then the row's name, as in "left.position.x"
// or "right.button.start". Controller 0 is "left", whichever hand holds it.
constexpr std::string_view kHandNames[kControllers] = {"left", "right"};
constexpr std::string_view kRowNames[kRowsPerController] = {
    "position.x",   "position.y",   "position.z",   "joystick.x",   "joystick.y",   "trigger",
    "button.1",     "button.2",     "button.3",     "button.4",     "button.start", "button.bumper",
    "button.joystick", "quaternion.x", "quaternion.y", "quaternion.z", "quaternion.w", "matrix.0.0",
    "matrix.0.1",   "matrix.0.2",   "matrix.1.0",   "matrix.1.1",   "matrix.1.2",   "matrix.2.0",
    "matrix.2.1",   "matrix.2.2"};

// Value `k` of a bundle (0 … 51) is row k % 26 of controller k / 26.
constexpr std::size_t valueIndex(int controller, std::size_t rowIndex) {
    return static_cast<std::size_t>(controller) * kRowsPerController + rowIndex;
}
constexpr std::string_view addressOf(std::size_t k) {
    return streamRows[k % kRowsPerController].address[k / kRowsPerController];
}
constexpr Tag tagOf(std::size_t k) { return streamRows[k % kRowsPerController].tag; }

// Sizes on the wire: an OSC string takes its bytes, a NUL and padding to a
// multiple of 4; a bundle is "#bundle", an 8-byte time tag, then each
// message behind its 4-byte size.
constexpr std::size_t paddedString(std::size_t length) { return (length + 1 + 3) / 4 * 4; }
constexpr std::size_t kBundleHeaderBytes = paddedString(7) + 8;
constexpr std::size_t messageBytes(std::string_view address) {
    return paddedString(address.size()) + paddedString(1 + 1) + 4;  // address, ",f" or ",i", argument
}
constexpr std::size_t bundleBytes() {
    std::size_t n = kBundleHeaderBytes;
    for (std::size_t k = 0; k < kValues; ++k) n += 4 + messageBytes(addressOf(k));
    return n;
}
constexpr std::size_t kBundleBytes = bundleBytes();
static_assert(kBundleBytes == 1056, "52 elements of 20 bytes behind a 16-byte header");

constexpr bool buttonRowsNamedAsButtons() {
    for (std::size_t b = 0; b < row::buttonCount; ++b)
        if (kRowNames[row::buttons + b].substr(0, 7) != "button." || kRowNames[row::buttons + b].substr(7) != kButtonNames[b])
            return false;
    return true;
}
static_assert(buttonRowsNamedAsButtons(), "a button's row is named after the button");

constexpr bool addressesWellFormed() {
    for (const StreamRow& r : streamRows)
        for (int c = 0; c < kControllers; ++c)
            if (r.address[c].size() != 6 || r.address[c].substr(0, 2) != kHandPrefix[c] || r.address[c][2] != '/' ||
                r.address[c][4] != '/')
                return false;
    return true;
}
static_assert(addressesWellFormed(), "six characters: slash, hand letter, slash, group, slash, item");

}  // namespace trackosc
