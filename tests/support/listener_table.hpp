// What listeners are promised, row by row, written out from the wire format
// and the record layout rather than taken from the bridge's own table: the
// address of each row, its argument type, and where its value comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ListenerRow {
    const char* item;     // "p/x": the address without "/l/" or "/r/"
    char kind;            // 'f' float field, 'b' unsigned byte, 'm' button mask bit
    std::uint32_t where;  // byte offset in the record, or the mask bit
};

// One controller's 26 rows in bundle order.
constexpr ListenerRow kListenerRows[26] = {
    {"p/x", 'f', 0},     {"p/y", 'f', 4},     {"p/z", 'f', 8},     {"j/x", 'b', 48},    {"j/y", 'b', 49},
    {"t/t", 'b', 50},    {"b/1", 'm', 0x20},  {"b/2", 'm', 0x40},  {"b/3", 'm', 0x08},  {"b/4", 'm', 0x10},
    {"b/s", 'm', 0x01},  {"b/b", 'm', 0x80},  {"b/j", 'm', 0x100}, {"r/x", 'f', 60},    {"r/y", 'f', 64},
    {"r/z", 'f', 68},    {"r/q", 'f', 72},    {"0/0", 'f', 12},    {"0/1", 'f', 16},    {"0/2", 'f', 20},
    {"1/0", 'f', 24},    {"1/1", 'f', 28},    {"1/2", 'f', 32},    {"2/0", 'f', 36},    {"2/1", 'f', 40},
    {"2/2", 'f', 44},
};

// The record's button mask sits at this offset.
constexpr std::size_t kButtonMaskOffset = 52;

// The type tag of row `row` (0..25): 'f' or 'i'.
inline char listenerTag(std::size_t row) { return kListenerRows[row].kind == 'f' ? 'f' : 'i'; }

// Address of bundle element `k` (0..51): controller 0 ("l") first.
inline std::string listenerAddress(std::size_t k) {
    return std::string("/") + "lr"[k / 26] + "/" + kListenerRows[k % 26].item;
}

// The 52 addresses in bundle order, as listeners see them.
inline const std::vector<std::string>& expectedAddresses() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> a;
        for (std::size_t k = 0; k < 52; ++k) a.push_back(listenerAddress(k));
        return a;
    }();
    return all;
}

// Per controller: rows 1-3 f, 4-13 i, 14-26 f.
inline const std::string& expectedTagsPerController() {
    static const std::string t = "fffiiiiiiiiiifffffffffffff";
    return t;
}
