/*
 * Collects the --map files; check() returns usage()'s result when files are given and
 * mapsMissing() is not null, otherwise -1.
 */
#include "map/options.hpp"

#include "common/command_line.hpp"
#include "feature/sides.hpp"

namespace tap {

void MapOptions::add(CLI::App& app) {
    app.add_option("--map", files, "map the hands to messages as FILE (TOML) says, reloaded when saved; repeatable")->type_name("FILE");
}

int MapOptions::check(const Neighbours&) {
    if (!files.empty() && mapsMissing() != nullptr) return usage(mapsMissing());
    return -1;
}

}  // namespace tap
