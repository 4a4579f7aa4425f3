// The page the tap serves and its script, embedded in the program at build
// time (web/page/, through cmake/embed.cmake): nothing is fetched from
// elsewhere, by the tap or by the browser.
#pragma once

#include <cstddef>
#include <string>

namespace web {

struct Asset {
    const char* data;
    std::size_t size;
    const char* contentType;
};

const Asset& pageHtml();
// The page's script: a first line that gives it the stream's layout (hand
// prefixes, rows, button names) from the contract, then page.js.
const std::string& pageScript();

}  // namespace web
