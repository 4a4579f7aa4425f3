/*
 * Cuts the name to 15 bytes on Linux, where pthread_setname_np refuses a longer one; elsewhere
 * does nothing.
 */
#include <pthread.h>

#include <cstring>

#include "thread_name.hpp"

namespace platform {

void nameThisThread(const char* name) {
#ifdef __linux__
    char cut[16];
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
#else
    (void)name;
#endif
}

}  // namespace platform
