#include "arguments.hpp"

namespace platform {

// The arguments are bytes as given; on the systems we build for, UTF-8.
Utf8Arguments::Utf8Arguments(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) strings_.emplace_back(argv[i]);
    for (std::string& s : strings_) pointers_.push_back(&s[0]);
    pointers_.push_back(nullptr);
}

}  // namespace platform
