// Real-time scheduling for the one thread of a program whose timing matters,
// where the system grants it, and what it got in words. Audio servers run
// their own threads so; this thread asks for a lower priority than theirs,
// so that it never delays the sound. On Linux: SCHED_FIFO asked for
// directly when the limits allow it (root, CAP_SYS_NICE, or RLIMIT_RTPRIO
// as the audio group's limits give it), else from rtkit over the system
// bus; a thread that runs on without ever sleeping is stopped by the
// kernel's RLIMIT_RTTIME, at which it goes back to normal priority instead
// of freezing the machine. On Windows: the multimedia class scheduler
// (MMCSS), undone when the thread is done. realtime_posix.cpp and
// realtime_win32.cpp implement it.
#pragma once

#include <string>

namespace platform {

// Below PulseAudio's 5, JACK's default 10 (its clients' threads one less)
// and PipeWire's 20 and above: a modest priority still runs before every
// thread at normal priority, and never before an audio server's.
constexpr int kRealtimePriority = 4;

// Whether the program's threads whose timing matters ask for real-time at
// all (the user's --no-realtime says no); set before they start.
void setRealtimeWanted(bool wanted);
bool realtimeWanted();

// The calling thread's scheduling, asked for while it lives and given back
// when it ends (the thread's end ends it where nothing must be given back).
class RealtimeThread {
public:
    // `wanted` false: left at normal priority (the user opted out).
    explicit RealtimeThread(bool wanted);
    ~RealtimeThread();
    RealtimeThread(const RealtimeThread&) = delete;
    RealtimeThread& operator=(const RealtimeThread&) = delete;

    // Granted and not given up since.
    bool granted() const;
    // "real-time, priority 4, by rtkit", or "normal priority: WHY; STEP",
    // one line for the view, the closing lines and the web side.
    const std::string& text() const { return text_; }
    // What it says once granted() has turned false (the same where it cannot).
    const std::string& givenUpText() const { return givenUpText_; }

private:
    bool granted_ = false;
    std::string text_, givenUpText_;
    void* handle_ = nullptr;  // Windows: what MMCSS gives back; Linux: the thread's id
};

}  // namespace platform
