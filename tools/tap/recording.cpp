#include "tap/recording.hpp"

#include "tap/console.hpp"

namespace tap {
namespace {

// Seconds of the stream that may wait for the disk.
constexpr std::size_t kRecordSlots = 512;
// How long the end waits for the file to take what is left: Ctrl-C must
// end the tap at once even when it does not move.
constexpr std::int64_t kFinishRecordingNs = 60000000;

}  // namespace

bool Recording::open(const std::string& path, bool force, std::string& error) {
    if (path.empty()) return true;
    if (!writer_.open(path, force, error)) return false;
    recorder_ = std::make_unique<Recorder>(writer_, kRecordSlots);
    recorder_->start();
    return true;
}

Recording::End Recording::finish(bool reported) {
    End end;
    if (!recorder_) return end;
    end.whole = recorder_->finish(kFinishRecordingNs);
    end.failed = recorder_->failed();
    if (end.failed) {
        if (!reported) end.lines += line("recording stopped: " + recorder_->error());
    } else if (!end.whole) {
        end.lines += line("recording: the file or pipe did not take the last datagrams in time");
    }
    // After a failed write the file holds what the writer kept of it.
    end.recorded = end.whole && end.failed ? writer_.packets() : recorder_->recorded();
    return end;
}

}  // namespace tap
