/*
 * Answers the tracker SDK calls from one shared scripted Tracker, logging every fetch first, so
 * one that writes nothing is still recorded.
 */
#include "scripted_tracker.hpp"

#include <cstring>

namespace scripted {
namespace {
Tracker g_tracker;
}

Tracker& tracker() { return g_tracker; }
void resetTracker() { g_tracker = Tracker{}; }

}  // namespace scripted

extern "C" {

int SIXENSE_CALL sixenseInit(void) { return SIXENSE_SUCCESS; }
int SIXENSE_CALL sixenseSetActiveBase(int) { return SIXENSE_SUCCESS; }

int SIXENSE_CALL sixenseGetNewestData(int which, sixenseSample* data) {
    scripted::Tracker& t = scripted::tracker();
    t.fetched.push_back(which);
    if (which >= 0 && which < 2 && t.writes[which]) {
        unsigned char* record = reinterpret_cast<unsigned char*>(data);
        std::memcpy(record, &t.samples[which], sizeof t.samples[which]);
        for (std::size_t i = sizeof t.samples[which]; i < t.recordBytes; ++i) record[i] = scripted::kTailByte;
    }
    // The hook sees the record already filled, and a result it sets is returned by this same
    // fetch.
    if (t.onFetch) t.onFetch(which);
    return t.result;
}

}  // extern "C"
