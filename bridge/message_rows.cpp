// The message table: the stream's rows, each with the record field or
// button bit its value is taken from. Kept apart from the fetch, so tests
// and fuzzers can read it without a tracker library.
#include <cstddef>

#include "message_table.hpp"

namespace trackosc {
namespace {

constexpr std::size_t kPos = offsetof(ControllerSample, pos);
constexpr std::size_t kMat = offsetof(ControllerSample, rot_mat);
constexpr std::size_t kQuat = offsetof(ControllerSample, rot_quat);

constexpr MessageRow floatRow(std::size_t r, std::size_t offset) {
    return {{streamRows[r].address[0], streamRows[r].address[1]}, ValueKind::float32, offset, 0};
}
constexpr MessageRow byteRow(std::size_t r, std::size_t offset) {
    return {{streamRows[r].address[0], streamRows[r].address[1]}, ValueKind::byte, offset, 0};
}
constexpr MessageRow buttonRow(std::size_t r, std::uint32_t mask) {
    return {{streamRows[r].address[0], streamRows[r].address[1]}, ValueKind::button, 0, mask};
}

// The numbered buttons do not follow bit order: 1 and 2 are bits 5 and 6,
// 3 and 4 are bits 3 and 4.
constexpr std::array<MessageRow, kRowsPerController> kTable = {{
    floatRow(row::position + 0, kPos + 0),
    floatRow(row::position + 1, kPos + 4),
    floatRow(row::position + 2, kPos + 8),
    byteRow(row::joystick + 0, offsetof(ControllerSample, joystick_x)),
    byteRow(row::joystick + 1, offsetof(ControllerSample, joystick_y)),
    byteRow(row::trigger, offsetof(ControllerSample, trigger)),
    buttonRow(row::buttons + 0, 0x20),
    buttonRow(row::buttons + 1, 0x40),
    buttonRow(row::buttons + 2, 0x08),
    buttonRow(row::buttons + 3, 0x10),
    buttonRow(row::buttons + 4, 0x01),
    buttonRow(row::buttons + 5, 0x80),
    buttonRow(row::buttons + 6, 0x100),
    floatRow(row::quaternion + 0, kQuat + 0),
    floatRow(row::quaternion + 1, kQuat + 4),
    floatRow(row::quaternion + 2, kQuat + 8),
    floatRow(row::quaternion + 3, kQuat + 12),
    // Element [i][j] of the matrix, in storage order.
    floatRow(row::matrix + 0, kMat + 0),
    floatRow(row::matrix + 1, kMat + 4),
    floatRow(row::matrix + 2, kMat + 8),
    floatRow(row::matrix + 3, kMat + 12),
    floatRow(row::matrix + 4, kMat + 16),
    floatRow(row::matrix + 5, kMat + 20),
    floatRow(row::matrix + 6, kMat + 24),
    floatRow(row::matrix + 7, kMat + 28),
    floatRow(row::matrix + 8, kMat + 32),
}};

constexpr bool agreesWithStream() {
    for (std::size_t r = 0; r < kRowsPerController; ++r) {
        if (kTable[r].address[0] != streamRows[r].address[0]) return false;
        if ((kTable[r].kind == ValueKind::float32) != (streamRows[r].tag == Tag::float32)) return false;
    }
    return true;
}
static_assert(agreesWithStream(), "each row in its place, a float field under every f, an integer under every i");

}  // namespace

const std::array<MessageRow, kRowsPerController> messageTable = kTable;

}  // namespace trackosc
