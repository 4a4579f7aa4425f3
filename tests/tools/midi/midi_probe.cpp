// A small program around one midi::PortWriter, for the tests against real MIDI
// systems: each line of stdin is a message in hex ("90 24 64"), or
// "status", which prints the output's status line; the end of stdin stops
// the output, as the tap does when it ends.
//
// Usage: midi_probe API PORT [CONNECT]
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "midi/output.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: midi_probe API PORT [CONNECT]\n");
        return 2;
    }
    midi::PortSettings settings;
    settings.api = argv[1];
    settings.name = argv[2];
    if (argc > 3) settings.connect = argv[3];
    midi::PortWriter output(settings);
    output.start();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "status") {
            std::printf("%s\n", output.status().c_str());
            std::fflush(stdout);
            continue;
        }
        std::istringstream in(line);
        midi::Message m;
        unsigned byte = 0;
        while (m.size < 3 && in >> std::hex >> byte) m.bytes[m.size++] = static_cast<std::uint8_t>(byte);
        if (m.size > 0 && !output.push(m, 0)) std::fprintf(stderr, "midi_probe: queue full\n");
    }
    output.stop();
    std::printf("%s\n", output.status().c_str());
    return 0;
}
