// What a datagram to the control port asks of the maps: the OSC messages
// of the control port (docs/tap.md), read with the bounds-checked reader
// into the actions they stand for (map/actions.hpp), or refused with why.
// A bundle may hold several, in nested bundles too; a datagram that does
// not read as OSC is refused whole, so that nothing of junk is acted on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "map/actions.hpp"

namespace control {

// Why a message was refused; each kind is counted and said on its own.
enum class Refusal : std::uint8_t { unknownAddress, wrongArguments, unknownRule, junk };
constexpr std::size_t kRefusalKinds = 4;
const char* refusalText(Refusal r);

// Messages in one datagram, at most: more makes it junk.
constexpr std::size_t kMostMessages = 16;

struct Reading {
    std::array<map::Action, kMostMessages> actions{};
    std::size_t actionCount = 0;
    std::array<std::uint32_t, kRefusalKinds> refused{};  // by Refusal
    // The first refused message's address (into the datagram), for the one
    // line said about it; empty for junk.
    const char* firstRefusedAddress = nullptr;
    std::size_t firstRefusedSize = 0;
    Refusal firstRefusal = Refusal::junk;
};

// Reads one datagram; nothing allocated, every byte read bounds-checked.
Reading readDatagram(const unsigned char* data, std::size_t size);

// The addresses the control port answers to, for the line about an unknown one.
const char* knownAddresses();

}  // namespace control
