/*
 * Keeps the maps' recenter state in one text file, using the platform helpers to find the folder,
 * open the file and replace it. Loading starts from a default state and goes back to it when the
 * text is refused, so a failed load leaves nothing half read.
 */
#include "map/recenter_store.hpp"

#include <cstdio>

#include "platform/system/files.hpp"
#include "platform/system/state.hpp"

namespace map {

std::string recenterPath(const std::string& configured, std::string& error) {
    if (!configured.empty()) return configured;
    const std::string folder = platform::stateFolder(error);
    if (folder.empty()) return std::string();
#ifdef _WIN32
    return folder + "\\recenter.txt";
#else
    return folder + "/recenter.txt";
#endif
}

bool loadRecenter(const std::string& path, RecenterState& state, std::string& error) {
    state = RecenterState();
    if (!platform::fileStamp(path).exists) return true;
    std::string why;
    std::FILE* f = platform::openForReading(path, why);
    if (f == nullptr) {
        error = path + ": " + why;
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    // Far more than two hands take: anything longer is not this file.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < 65536) text.append(buffer, n);
    std::fclose(f);
    // Reading stops once 65536 bytes are held, so a text that long may be cut short and is refused
    // before it is parsed.
    if (text.size() >= 65536 || !parseRecenter(text, state)) {
        state = RecenterState();
        error = path + ": not a recentre this tap wrote; delete it to start without one";
        return false;
    }
    return true;
}

bool saveRecenter(const std::string& path, const RecenterState& state, std::string& error) {
    // The folder only once there is something to keep in it.
    const std::size_t slash = path.find_last_of("/\\");
    // A bare file name, or one directly under the root such as /recenter.txt (slash at 0), has no
    // folder to make.
    if (slash != std::string::npos && slash > 0 && !platform::makeStateFolder(path.substr(0, slash), error)) return false;
    return platform::replaceFileWith(path, formatRecenter(state), error);
}

}  // namespace map
