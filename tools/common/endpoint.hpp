// The endpoints the companions send to and listen on, as their command
// lines and the map files write them.
#pragma once

#include <string>

namespace common {

// HOST:PORT (both required) or [HOST:]PORT with `defaultHost`.
bool parseEndpoint(const std::string& text, const std::string& defaultHost, std::string& host, int& port,
                   std::string& error);

}  // namespace common
