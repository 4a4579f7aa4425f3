// The program's command line in UTF-8 on every platform. Windows hands a
// program built with mingw-w64 its arguments in the ANSI code page, where a
// file name in another script loses its letters; the wide command line
// keeps them, and is turned into UTF-8 here. arguments_posix.cpp and
// arguments_win32.cpp implement it.
#pragma once

#include <string>
#include <vector>

namespace platform {

class Utf8Arguments {
public:
    // `argc` and `argv` as main received them.
    Utf8Arguments(int argc, char** argv);
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    int argc() const { return static_cast<int>(strings_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;  // into strings_, then a null, as main's argv
};

}  // namespace platform
