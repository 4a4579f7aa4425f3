/*
 * Supplies the page's HTML and its script from data embedded in the program, the script headed by
 * constants from the stream contract.
 */
#include "web/page.hpp"

#include <string_view>

#include "stream/contract.hpp"

namespace web {
namespace embedded {
extern const char index_html[], page_js[];
extern const std::size_t index_html_size, page_js_size;
}  // namespace embedded

const Asset& pageHtml() {
    static const Asset asset{embedded::index_html, embedded::index_html_size, "text/html; charset=utf-8"};
    return asset;
}

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string contractScript() {
    using namespace trackosc;
    // Generated from the contract's own tables, so the page's names cannot drift from them.
    std::string hands, rows, buttons;
    for (int c = 0; c < kControllers; ++c) hands += (c ? "," : "") + quoted(kHandPrefix[c]);
    // Row names are the first hand's addresses without the prefix and the character after it.
    for (std::size_t r = 0; r < kRowsPerController; ++r)
        rows += (r ? "," : "") + quoted(streamRows[r].address[0].substr(kHandPrefix[0].size() + 1));
    for (std::size_t b = 0; b < row::buttonCount; ++b) buttons += (b ? "," : "") + quoted(kButtonNames[b]);
    return "const CONTRACT = {hands: [" + hands + "], rows: [" + rows + "], buttons: [" + buttons + "]};\n";
}

}  // namespace

// Joined once, on the first call; CONTRACT comes first so that page_js can use it as it loads.
const std::string& pageScript() {
    static const std::string script = contractScript() + std::string(embedded::page_js, embedded::page_js_size);
    return script;
}

}  // namespace web
