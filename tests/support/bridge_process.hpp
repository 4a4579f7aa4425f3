// Starts the real trackosc for a test, with its output going to files, and
// ends it by its process id, never by name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

class BridgeProcess {
public:
    explicit BridgeProcess(std::vector<std::string> command) {
        char outTemplate[] = "/tmp/trackosc-out-XXXXXX";
        char errTemplate[] = "/tmp/trackosc-err-XXXXXX";
        outFd_ = ::mkostemp(outTemplate, O_CLOEXEC);
        errFd_ = ::mkostemp(errTemplate, O_CLOEXEC);
        outPath_ = outTemplate;
        errPath_ = errTemplate;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd_, 1);
        posix_spawn_file_actions_adddup2(&actions, errFd_, 2);
        // The bridge starts with stdin, stdout and stderr only, whatever
        // this test process or its runner holds open.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::vector<char*> argv;
        for (std::string& word : command) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BridgeProcess() {
        stop();
        ::close(outFd_);
        ::close(errFd_);
        ::unlink(outPath_.c_str());
        ::unlink(errPath_.c_str());
    }
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    pid_t pid() const { return pid_; }

    bool running() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // True if it was still running when asked to stop.
    bool stop() {
        if (pid_ <= 0) return false;
        const bool wasRunning = running();
        if (wasRunning) {
            ::kill(pid_, SIGCONT);  // in case a test left it stopped
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return wasRunning;
    }

    // Bytes written to stdout and stderr so far.
    off_t outputBytes() const {
        struct stat out {}, err {};
        ::fstat(outFd_, &out);
        ::fstat(errFd_, &err);
        return out.st_size + err.st_size;
    }

private:
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string outPath_, errPath_;
};
