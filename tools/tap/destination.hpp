// A destination of the tap as its command line gives it: [HOST:]PORT[/SHAPE][@HZ].
#pragma once

#include <optional>
#include <string>

#include "feature/shapes.hpp"

namespace tap {

struct Destination {
    std::string host = "127.0.0.1";
    int port = 0;
    Shape shape = Shape::raw;
    double maxRate = 0;  // datagrams a second, common::kMinRate to kMaxRate; 0: every one
    std::string text;    // as given, for messages
};

// Parses a destination; on failure `error` says what is wrong with it.
std::optional<Destination> parseDestination(const std::string& text, std::string& error);

}  // namespace tap
