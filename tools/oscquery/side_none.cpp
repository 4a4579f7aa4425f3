// A build without Boost.Beast has no --oscquery: the tap says so.
#include "feature/sides.hpp"

namespace tap {

const char* oscqueryMissing() { return "this build has no --oscquery (it was built without Boost.Beast)"; }

std::unique_ptr<OscQuerySide> makeOscQuerySide(const OscQuerySettings&, const std::vector<std::string>&,
                                               std::string& error) {
    error = oscqueryMissing();
    return nullptr;
}

}  // namespace tap
