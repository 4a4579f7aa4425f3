// The tap's --map files as they run: a loader thread reads each file,
// checks it, resolves and connects its destinations, and hands the new
// mapping to the forwarding thread; it watches the files and does it again
// when one is saved (also by writing a new file and renaming it over the
// old one, or deleting and writing it again). The forwarding thread takes
// a new mapping between two bundles, without waiting or allocating; rules
// that did not change go on with their state. An edit that does not read
// keeps the mapping that runs.
//
// The loader also writes the files: a number the page changes (change())
// and a range a learn found (actions.hpp) are edited into the file's text
// in place (toml_edit.hpp), only when the file on disk is still the one
// the page saw, and read back as the new mapping at once, as for a save.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/connect.hpp"
#include "common/posted_text.hpp"
#include "feature/sample.hpp"
#include "feature/sides.hpp"
#include "map/actions.hpp"
#include "map/mapping.hpp"
#include "map/midi_ports.hpp"
#include "osc/udp_sender.hpp"
#include "platform/system/files.hpp"

namespace map {

// The desk's replace of a map file whose bytes were `read` when the edit
// was made, with `text`, so that an editor's save made meanwhile (a new
// file renamed over the old one) is never lost: the bytes on disk are
// looked at once more after the slow part, the flush, and the new file is
// exchanged with the old rather than renamed over it, so that what the
// exchange took out can be checked too. Should it be an editor's save that
// came in between, the two are exchanged back (again, while the editor
// may save again) until what comes out is what went in.
struct Replaced {
    enum class Outcome { written, changed, undone, missing, failed };
    Outcome outcome = Outcome::failed;
    std::string onDisk;  // changed, undone: the bytes left at `path`
    std::string error;   // failed: the system's words
};
// `beforeSwap`, when given, runs between the last look and the exchange:
// where an editor's rename is a race.
Replaced replaceUnlessChanged(const std::string& path, const std::string& read, const std::string& text,
                              const std::function<void()>& beforeSwap = {});

class Maps {
public:
    struct Settings {
        std::vector<std::string> files;
        // A destination that would send into the tap's own listening socket.
        common::LoopsBack loopsBack;
        std::int64_t checkEveryNs = 100000000;
    };

    explicit Maps(Settings settings);
    ~Maps();
    Maps(const Maps&) = delete;
    Maps& operator=(const Maps&) = delete;

    // Reads and connects every file, before the run. False on the first
    // file that does not read or whose destination does not exist; `error`
    // is then its one line.
    bool load(std::string& error);
    // Then the loader thread watches the files, and says what it finds
    // through `say` (one line, with its newline); each reload's result
    // too unless `sayReloads` is false (the view shows it where stderr
    // would be drawn over).
    void start(std::function<void(const std::string&)> say, bool sayReloads = true);
    void stop();

    bool empty() const { return maps_.empty(); }

    // Where the view, the page and the control port post their actions
    // (actions.hpp); any thread.
    Actions& actions() { return actions_; }
    const Actions& actions() const { return actions_; }
    // Before load: where the recenter is kept across runs, instead of the
    // state folder's recenter.txt (recenter_store.hpp).
    void keepRecenterIn(std::string path) { recenterFile_ = std::move(path); }

    // Reads the settings' files and says for each what is wrong, or what
    // it holds: what load() refuses fails here with the same line. Returns
    // false when one does not read.
    static bool checkFiles(const Settings& settings);
    // Any thread: a number to change in a file, written by the loader
    // thread, which then calls `done` from there. At most kChanges wait;
    // beyond, `done` is called at once, busy.
    static constexpr std::size_t kChanges = 16;
    void change(tap::MapChange c, std::function<void(const tap::MapChangeAnswer&)> done);

    // Forwarding thread: one bundle, received at `nowNs`, through every map.
    void onBundle(const tap::Sample& sample, std::int64_t nowNs);
    // Before the run: after each bundle, each map's values and counts go to
    // `to`, on the forwarding thread (the web side copies them and returns).
    // Repeatable: the web side and the OSCQuery server each take them.
    void reportTo(std::function<void(const MapReport&)> to) { reportTo_.push_back(std::move(to)); }
    // Forwarding thread: one line for each map and destination, for the view.
    std::vector<std::string> statusLines() const;
    // Any thread: each map's last reload, as it was said: "FILE: applied
    // (N rules)" or "FILE:LINE:COLUMN: what is wrong".
    std::vector<std::string> reloadLines() const;
    // Forwarding thread: the mappings as they run now (null before load).
    const Mapping* current(std::size_t i) const { return maps_[i]->current; }
    // Any thread: what the last learn came to ("learnt RULE in MAP: scale =
    // [...] written", or why nothing was); empty before the first.
    std::string learnResult() const { return learnt_.get(); }
    std::size_t size() const { return maps_.size(); }

private:
    struct File {
        std::string path;
        platform::FileStamp applied, seen;
        std::string appliedText;
        // The last reload's line, kept until the next one: for the view
        // and the page.
        common::PostedText status;
        std::atomic<bool> failed{false};
        Mapping* current = nullptr;              // forwarding thread's
        std::atomic<Mapping*> pending{nullptr};  // loader → forwarding
        std::atomic<Mapping*> retired{nullptr};  // forwarding → loader
        Mapping* newest = nullptr;               // loader's: the last it handed over
        // Loader's: the mapping the waiting one was matched with is freed
        // (the forwarding thread took the one before and retired it).
        bool waitingBaseGone = false;
    };

    enum class Connect { ok, later, failed };
    Connect connect(Mapping& m, bool atStart, std::string& error);
    bool readAndConnect(File& f, std::string& text, std::unique_ptr<Mapping>& m, std::string& error);
    void post(File& f, const std::string& text, bool failed);
    void reconnect(Mapping& m);
    bool read(File& f, std::string& text, std::string& error);
    void check(File& f);
    void collectRetired(File& f);
    bool apply(File& f, const std::string& text, std::string& error);
    File* fileNamed(std::string_view name);
    // `read`: the bytes the edit was made from.
    void write(File& f, const std::string& read, const std::string& text, tap::MapChangeAnswer& answer);
    // `by`: who asked, for the line said ("from the page").
    tap::MapChangeAnswer write(const tap::MapChange& c, const char* by);
    void writeLearned(const Learned& l);
    void writeAll();
    void report(std::int64_t nowNs);
    void run();
    void saveRecenterIfChanged();

    Settings settings_;
    std::function<void(const std::string&)> say_;
    bool sayReloads_ = true;
    MidiPorts midi_{nullptr};  // before the mappings that use its ports
    std::vector<std::unique_ptr<File>> maps_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::function<void(const MapReport&)>> reportTo_;
    struct Waiting {
        tap::MapChange change;
        std::function<void(const tap::MapChangeAnswer&)> done;
    };
    std::deque<Waiting> changes_;  // under mutex_
    bool writing_ = false;         // under mutex_: the loader runs, and takes changes
    MapReport report_;  // forwarding thread's
    Actions actions_;
    std::vector<Mapping*> running_;     // forwarding thread's: the mappings of this bundle
    std::string recenterFile_;          // as asked; empty: the state folder's
    std::string recenterPath_;          // empty: not kept
    std::uint64_t recenterSaved_ = 0;   // loader's: the serial last written
    common::PostedText learnt_;
};

}  // namespace map
