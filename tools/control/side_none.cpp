// A build without the maps has nothing for a performer to control: no
// --control and no keys.
#include "feature/sides.hpp"

namespace tap {

const char* controlMissing() { return "this build has no --control (it was built without toml++, so without --map)"; }

std::unique_ptr<ControlSide> makeControlSide(const ControlSettings&, std::string& error) {
    error = controlMissing();
    return nullptr;
}

}  // namespace tap
