// A build without Boost.Beast has no --web: the tap says so.
#include "feature/sides.hpp"

namespace tap {

const char* webMissing() { return "this build has no --web (it was built without Boost.Beast)"; }

std::unique_ptr<WebSide> makeWebSide(const WebSettings&, MapDesk*, std::string& error) {
    error = webMissing();
    return nullptr;
}

}  // namespace tap
