// A build without toml++ has no --map: the tap says so and goes on without.
#include "common/exit_codes.hpp"
#include "feature/sides.hpp"

namespace tap {

const char* mapsMissing() { return "this build has no --map (it was built without toml++)"; }

// Only reached without files: there is nothing that could be wrong.
int checkMapFiles(const std::vector<std::string>&, common::LoopsBack) { return common::kExitOk; }

std::unique_ptr<MapSide> makeMapSide(const std::vector<std::string>&, common::LoopsBack, std::string& error) {
    error = mapsMissing();
    return nullptr;
}

}  // namespace tap
