/*
 * Implements the tracker SDK's C functions over one global script, which tests set through
 * tracker() and clear with resetTracker().
 */
#include "scripted_tracker.hpp"

namespace scripted {
namespace {
Tracker g_tracker;
}

Tracker& tracker() { return g_tracker; }
// Assigning a fresh Tracker also drops the fetch record and the hook.
void resetTracker() { g_tracker = Tracker{}; }

}  // namespace scripted

extern "C" {

int sixenseInit(void) { return SIXENSE_SUCCESS; }
int sixenseSetActiveBase(int) { return SIXENSE_SUCCESS; }

int sixenseGetNewestData(int which, sixenseSample* data) {
    scripted::Tracker& t = scripted::tracker();
    t.fetched.push_back(which);
    if (which >= 0 && which < 2 && t.writes[which]) *data = t.samples[which];
    // Runs after the copy, so a sample changed by the hook shows up only at the next fetch.
    if (t.onFetch) t.onFetch(which);
    return t.result;
}

}  // extern "C"
