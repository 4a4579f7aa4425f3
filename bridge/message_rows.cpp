// The message table: which value of which controller goes out under which
// address. Kept apart from the fetch, so programs that read the stream can
// share it without the tracker SDK.
#include <cstddef>

#include "message_table.hpp"

namespace trackosc {
namespace {

constexpr std::size_t kPos = offsetof(ControllerSample, pos);
constexpr std::size_t kMat = offsetof(ControllerSample, rot_mat);
constexpr std::size_t kQuat = offsetof(ControllerSample, rot_quat);

constexpr MessageRow floatRow(std::string_view l, std::string_view r, std::size_t offset) {
    return {{l, r}, ValueKind::float32, offset, 0};
}
constexpr MessageRow byteRow(std::string_view l, std::string_view r, std::size_t offset) {
    return {{l, r}, ValueKind::byte, offset, 0};
}
constexpr MessageRow buttonRow(std::string_view l, std::string_view r, std::uint32_t mask) {
    return {{l, r}, ValueKind::button, 0, mask};
}

}  // namespace

// The numbered buttons do not follow bit order: 1 and 2 are bits 5 and 6,
// 3 and 4 are bits 3 and 4.
const std::array<MessageRow, kRowsPerController> messageTable = {{
    floatRow("/l/p/x", "/r/p/x", kPos + 0),
    floatRow("/l/p/y", "/r/p/y", kPos + 4),
    floatRow("/l/p/z", "/r/p/z", kPos + 8),
    byteRow("/l/j/x", "/r/j/x", offsetof(ControllerSample, joystick_x)),
    byteRow("/l/j/y", "/r/j/y", offsetof(ControllerSample, joystick_y)),
    byteRow("/l/t/t", "/r/t/t", offsetof(ControllerSample, trigger)),
    buttonRow("/l/b/1", "/r/b/1", 0x20),
    buttonRow("/l/b/2", "/r/b/2", 0x40),
    buttonRow("/l/b/3", "/r/b/3", 0x08),
    buttonRow("/l/b/4", "/r/b/4", 0x10),
    buttonRow("/l/b/s", "/r/b/s", 0x01),
    buttonRow("/l/b/b", "/r/b/b", 0x80),
    buttonRow("/l/b/j", "/r/b/j", 0x100),
    floatRow("/l/r/x", "/r/r/x", kQuat + 0),
    floatRow("/l/r/y", "/r/r/y", kQuat + 4),
    floatRow("/l/r/z", "/r/r/z", kQuat + 8),
    floatRow("/l/r/q", "/r/r/q", kQuat + 12),
    // Element [i][j] of the matrix, in storage order.
    floatRow("/l/0/0", "/r/0/0", kMat + 0),
    floatRow("/l/0/1", "/r/0/1", kMat + 4),
    floatRow("/l/0/2", "/r/0/2", kMat + 8),
    floatRow("/l/1/0", "/r/1/0", kMat + 12),
    floatRow("/l/1/1", "/r/1/1", kMat + 16),
    floatRow("/l/1/2", "/r/1/2", kMat + 20),
    floatRow("/l/2/0", "/r/2/0", kMat + 24),
    floatRow("/l/2/1", "/r/2/1", kMat + 28),
    floatRow("/l/2/2", "/r/2/2", kMat + 32),
}};

}  // namespace trackosc
