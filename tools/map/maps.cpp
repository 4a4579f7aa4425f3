/*
 * Loads the map files, runs their mappings on each incoming bundle, and swaps in a new mapping
 * when a file changes on disk or a value is written from the page. Two threads share each File:
 * the one in run() reads, connects and writes, while the forwarding thread in onBundle() takes up
 * finished mappings and runs them. A new mapping goes through readMap, connect and matchWith into
 * the pending slot and from there to current; the one it replaces goes back through retired to be
 * freed. newest points to the mapping handed over last, whether it waits or runs. load() fills
 * current without any handover, so it must come before both threads start, and stop() expects the
 * forwarding thread to have ended.
 */
#include "map/maps.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/connect.hpp"
#include "common/words.hpp"
#include "feature/say.hpp"
#include "map/map_file.hpp"
#include "map/recenter_store.hpp"
#include "map/toml_edit.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/thread_name.hpp"

namespace map {
namespace {

// The least time between two rounds of retries for unconnected destinations. run() looks at it
// after a wake, so a round comes at the first wake past the second.
constexpr std::int64_t kRetryNs = 1000000000;

using tap::line;

// Empties the slot and deletes in one step, so no other thread can still take the pointer out of
// it. An empty slot is fine: deleting null does nothing.
void destroy(std::atomic<Mapping*>& slot) { delete slot.exchange(nullptr); }

}  // namespace

// Notes the paths alone; load() or checkFiles() reads them. running_ gets its full size here so
// that onBundle can fill it by index without allocating.
Maps::Maps(Settings settings) : settings_(std::move(settings)), say_(tap::sayNow) {
    running_.resize(settings_.files.size());
    midi_.setSay([](const std::string& l) { tap::sayNow(tap::line(l)); });
    for (const std::string& path : settings_.files) {
        auto f = std::make_unique<File>();
        f->path = path;
        maps_.push_back(std::move(f));
    }
}

// stop() joins the loader first, as it works on these same slots. newest is not deleted: it points
// to the mapping in pending or to current, and both are freed here.
Maps::~Maps() {
    stop();
    for (std::unique_ptr<File>& f : maps_) {
        destroy(f->pending);
        destroy(f->retired);
        delete f->current;
    }
}

namespace {

// Reads the whole file in pieces of 64 KiB. Past kMaxFileBytes it stops and still returns true,
// with a text that is over the limit by one piece at most and may be cut short.
bool readFile(const std::string& path, std::string& text, std::string& error) {
    std::string why;
    std::FILE* file = platform::openForReading(path, why);
    if (file == nullptr) {
        error = path + ": " + why;
        return false;
    }
    text.clear();
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
        if (text.size() > kMaxFileBytes) break;
    }
    // Asked before fclose, which ends the stream. fread returns 0 both at the end and on an error,
    // so this alone tells a complete text from a broken one.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        error = path + ": could not be read";
        return false;
    }
    return true;
}

// What a file holds, in words: "2 outputs, 3 destinations, 4 messages, ...".
std::string holds(const Mapping& m) {
    std::size_t rules = 0, destinations = 0, midiRules = 0;
    for (const OscOutput& o : m.outputs()) {
        rules += o.rules.size();
        destinations += o.to.size();
    }
    for (const MidiOutput& o : m.midi()) midiRules += o.rules.size();
    std::string text = common::counted(m.outputs().size(), "output") + ", " +
                       common::counted(destinations, "destination") + ", " + common::counted(rules, "message");
    if (!m.midi().empty())
        text += ", " + common::counted(m.midi().size(), "MIDI port") + ", " + common::counted(midiRules, "MIDI message");
    return text;
}

// A reload that took: the file, and its rules (messages of either kind).
std::string appliedLine(const std::string& path, const Mapping& m) {
    std::size_t rules = 0;
    for (const OscOutput& o : m.outputs()) rules += o.rules.size();
    for (const MidiOutput& o : m.midi()) rules += o.rules.size();
    return path + ": applied (" + common::counted(rules, "rule") + ")";
}

}  // namespace

// Reads and connects each file in a Maps of its own whose thread is never started, so nothing is
// forwarded. A bad file does not end the loop: one call shows the errors of them all. A
// destination that can only be connected later still counts as good.
bool Maps::checkFiles(const Settings& settings) {
    Maps maps(settings);
    bool good = true;
    for (std::unique_ptr<File>& f : maps.maps_) {
        std::string text, error;
        std::unique_ptr<Mapping> m;
        if (!maps.readAndConnect(*f, text, m, error)) {
            std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str());
            good = false;
            continue;
        }
        std::printf("%s: good: %s\n", f->path.c_str(), holds(*m).c_str());
    }
    return good;
}

bool Maps::read(File& f, std::string& text, std::string& error) { return readFile(f.path, text, error); }

// Gives a link to each destination that has none yet. Those that are ready are skipped, so it can
// be called again on a mapping that already runs. An unknown host or a loop ends it at once with
// failed; a destination to try later does not stop the ones after it.
Maps::Connect Maps::connect(Mapping& m, bool atStart, std::string& error) {
    using Outcome = common::Connection::Outcome;
    Connect result = Connect::ok;
    for (OscOutput& o : m.outputs()) {
        for (std::unique_ptr<OscDestination>& d : o.to) {
            if (d->ready.load(std::memory_order_acquire)) continue;
            const std::string at = m.file() + ":" + std::to_string(d->place.line) + ":" +
                                   std::to_string(d->place.column) + ": to \"" + d->text + "\": ";
            common::Connection c = common::connect(d->host, d->port, settings_.loopsBack);
            if (c.outcome == Outcome::notFound || c.outcome == Outcome::loopsBack) {
                error = at + (c.outcome == Outcome::notFound ? c.why : common::loopsBackText(""));
                return Connect::failed;
            }
            // Said at the start only: reconnect() comes back here about once a second and would
            // repeat the line each time.
            if (c.outcome == Outcome::later) {
                if (atStart && say_) say_(line(at + common::laterText(c.why)));
                result = Connect::later;
                continue;
            }
            d->link = std::move(c.link);
            // Set after the link, with release: a thread that reads true with acquire also sees
            // the finished link. In the other order it could use a link that is not there yet.
            d->ready.store(true, std::memory_order_release);
        }
    }
    return result;
}

void Maps::reconnect(Mapping& m) {
    std::string error;
    if (connect(m, false, error) == Connect::failed && say_) say_(line(error));
}

// Go by the returned value, not by m: when connect fails, m is filled and the answer is still
// false.
bool Maps::readAndConnect(File& f, std::string& text, std::unique_ptr<Mapping>& m, std::string& error) {
    if (!read(f, text, error)) return false;
    m = readMap(text, f.path, error);
    return m && connect(*m, true, error) != Connect::failed;
}

// status and failed are two separate values, kept for the reports whether or not the line is said
// aloud.
void Maps::post(File& f, const std::string& text, bool failed) {
    f.status.set(text);
    f.failed.store(failed, std::memory_order_relaxed);
    if (sayReloads_ && say_) say_(line(text));
}

// Stops at the first file that fails. The mappings loaded before it stay in maps_ and are freed by
// the destructor.
bool Maps::load(std::string& error) {
    for (std::unique_ptr<File>& f : maps_) {
        std::string text;
        std::unique_ptr<Mapping> m;
        // The stamp is taken before the read. A save that lands in between then differs from it at
        // the next check and is read again; taken afterwards, the stamp would hide that save.
        f->applied = f->seen = platform::fileStamp(f->path);
        if (!readAndConnect(*f, text, m, error)) return false;
        midi_.attach(m->midi());
        f->appliedText = text;
        f->status.set(appliedLine(f->path, *m));
        m->describeText(text);
        m->applyGate(actions_.gate());  // the rules the file mutes
        f->current = m.release();
        f->newest = f->current;
    }
    // A recenter that does not read is said, and the run starts without it.
    std::string why;
    recenterPath_ = recenterPath(recenterFile_, why);
    RecenterState kept;
    // Clearing the path also turns saving off, as saveRecenterIfChanged() does nothing without
    // one. A file that could not be read is thus not overwritten.
    if (!recenterPath_.empty() && !loadRecenter(recenterPath_, kept, why)) recenterPath_.clear();
    if (!why.empty() && say_) say_(line(why));
    actions_.setRecenter(kept);
    return true;
}

// Compares the serial with the one saved last, so an unchanged state costs no write. The serial is
// noted before the save: a save that fails is said once and tried again only after the next
// change.
void Maps::saveRecenterIfChanged() {
    const std::uint64_t serial = actions_.recenterSerial();
    if (serial == recenterSaved_ || recenterPath_.empty()) return;
    recenterSaved_ = serial;
    std::string error;
    if (!saveRecenter(recenterPath_, actions_.publishedRecenter(), error) && say_) say_(line(error));
}


// Frees the mapping the forwarding thread has put aside. check() and apply() both call it, on the
// loader's thread, so a base that apply() reads cannot be freed under it.
void Maps::collectRetired(File& f) {
    Mapping* retired = f.retired.load();
    if (retired == nullptr) return;
    // A waiting mapping is freed by this thread alone, so it may be read here.
    const Mapping* waiting = f.pending.load(std::memory_order_acquire);
    // For example, A runs and B waits; C is matched with A, but B is taken just before C replaces
    // it. A is now retired while C still points to it. The flag keeps apply() from using that
    // pointer as the base for a later mapping.
    if (waiting != nullptr && waiting->matchedWith() == retired) f.waitingBaseGone = true;
    destroy(f.retired);
    midi_.prune();  // the ports the old mapping alone had: their notes off
}

// Works with two stamps: applied is the one last acted on, seen the one from the check before. A
// save is noted in seen at the first check and read at the second if the stamp is still the same;
// each further save starts the wait again.
void Maps::check(File& f) {
    collectRetired(f);
    const platform::FileStamp now = platform::fileStamp(f.path);
    // Gone (deleted, or between an editor's delete and its write): the
    // mapping that runs goes on until the file is back.
    if (!now.exists || now == f.applied) {
        // Kept up to date here too, so that a file that comes back changed must also hold still
        // for one check.
        f.seen = now;
        return;
    }
    // Changed: read it once it has held still for one check, so that a
    // file caught halfway through its writing is not taken for an error.
    if (now != f.seen) {
        f.seen = now;
        return;
    }
    // Set before the read and whatever comes of it: a file with an error is reported once, not at
    // every check, until it is saved again.
    f.applied = now;
    std::string text, error;
    if (!read(f, text, error)) {
        post(f, error + "; the map that runs stays", true);
        return;
    }
    // Saved again as it runs (or repaired back to it): applied, as it is.
    if (text == f.appliedText) {
        // No new mapping is built, so the rules keep their state. The post clears the failed mark
        // that a bad save in between may have left.
        post(f, appliedLine(f.path, *f.newest), false);
        return;
    }
    if (!apply(f, text, error)) {
        post(f, error, true);
        return;
    }
}

// Builds and connects the new mapping completely before it touches anything in f. On failure the
// running mapping, appliedText and newest are as they were.
bool Maps::apply(File& f, const std::string& text, std::string& error) {
    std::unique_ptr<Mapping> m = readMap(text, f.path, error);
    if (!m || connect(*m, false, error) == Connect::failed) return false;
    // Done before the handover, so the forwarding thread gets the mapping with its ports already
    // attached.
    midi_.attach(m->midi());
    m->describeText(text);
    f.appliedText = text;
    // The slot the forwarding thread retires into is empty before each
    // handover: it then never frees a mapping itself, nor one read below.
    collectRetired(f);
    // Matched with the mapping it will replace: the one handed over last,
    // or, while that one still waits, the one that runs. (Should the
    // waiting one be taken meanwhile, the new one starts afresh; and when
    // what the waiting one was matched with is freed already, so does it.)
    Mapping* waiting = f.pending.load(std::memory_order_acquire);
    // carryFrom() takes over state only from the mapping this one was matched with, so the base
    // must be the one that will be current at the swap. With nothing waiting, that is newest. If A
    // runs and B waits, the new one replaces B in the slot and will follow A, which is B's own
    // base.
    const Mapping* base = waiting == nullptr ? f.newest : f.waitingBaseGone ? nullptr : waiting->matchedWith();
    if (base != nullptr) m->matchWith(*base);
    f.waitingBaseGone = false;
    f.newest = m.get();
    // Made before the handover: after the release below, m is empty.
    const std::string applied = appliedLine(f.path, *m);
    // One that the forwarding thread has not taken yet is replaced.
    delete f.pending.exchange(m.release(), std::memory_order_acq_rel);
    post(f, applied, false);
    return true;
}

// ---- Writing ---------------------------------------------------------------

void Maps::change(tap::MapChange c, std::function<void(const tap::MapChangeAnswer&)> done) {
    {
        // Queues the change for the loader, which calls done from its own thread later. When the
        // queue is full, before start() or once stopping, done is called below instead, at once,
        // on the caller's thread and without the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (changes_.size() < kChanges && writing_ && !stopping_) {
            changes_.push_back({std::move(c), std::move(done)});
            wake_.notify_all();
            return;
        }
    }
    tap::MapChangeAnswer busy;
    busy.outcome = tap::MapChangeAnswer::Outcome::busy;
    busy.message = "too many changes wait to be written; try again";
    done(busy);
}

// Goes by the newest mapping, so a new name counts as soon as its file is applied, even while that
// mapping waits. If two files share a name, the first in the list wins.
Maps::File* Maps::fileNamed(std::string_view name) {
    for (std::unique_ptr<File>& f : maps_)
        if (f->newest != nullptr && (name == f->newest->name() || name == f->newest->fileName())) return f.get();
    return nullptr;
}

// Puts text in place of the file, provided it still holds read, without losing a save made
// meanwhile. The new text is written to a file beside it and swapped in, then what came out is
// compared. Say R was read, T is written and an editor saves E just before the swap: E comes out
// instead of R, so the next round swaps E back in, T comes out as expected, and the outcome is
// undone with E in onDisk.
Replaced replaceUnlessChanged(const std::string& path, const std::string& read, const std::string& text,
                              const std::function<void()>& beforeSwap) {
    using platform::Swapped;
    using Outcome = Replaced::Outcome;
    Replaced r;
    std::string target, temp, error;
    if (!platform::writeBeside(path, text, target, temp, r.error)) return r;
    if (!readFile(path, r.onDisk, error) || r.onDisk != read) {
        platform::removeFile(temp);
        r.outcome = platform::fileStamp(path).exists ? Outcome::changed : Outcome::missing;
        return r;
    }
    // Runs between the comparison and the swap: a save made from here on is noticed only by what
    // the swap brings out.
    if (beforeSwap) beforeSwap();
    // Rounds count from 0, so there are up to nine swaps before it gives up.
    constexpr int kRounds = 8;
    std::string slot = temp, expect = read, placed = text;
    for (int round = 0;; ++round) {
        std::string kept, out;
        const Swapped s = platform::swapIn(target, slot, kept, r.error);
        if (s == Swapped::blind) break;
        if (s == Swapped::missing && round == 0) {
            platform::removeFile(slot);
            r.outcome = Outcome::missing;
            return r;
        }
        if (s != Swapped::kept || !readFile(kept, out, r.error)) {
            // An editor's save in the slot stays there, named, never deleted.
            if (round == 0) platform::removeFile(slot);
            if (round > 0) r.error += "; an editor's save is kept in " + slot;
            return r;
        }
        if (out == expect) {
            platform::removeFile(kept);
            break;
        }
        if (round == kRounds) {
            r.error = "saved again and again meanwhile: the save before is kept in " + kept;
            return r;
        }
        // What was just placed should come out next, and what came out goes back in. If yet
        // another save turns up instead, the same step puts that one back in turn.
        expect = placed;
        placed = out;
        slot = kept;
    }
    // Compares contents, not rounds: an editor's save that is the same as text counts as written.
    r.outcome = placed == text ? Outcome::written : Outcome::undone;
    if (r.outcome == Outcome::undone) r.onDisk = placed;
    return r;
}

// Writes `text` over the file and runs it; the reader has taken it
// already, so a file that would not run is never written.
void Maps::write(File& f, const std::string& read, const std::string& text, tap::MapChangeAnswer& answer) {
    using Outcome = tap::MapChangeAnswer::Outcome;
    const std::string name(f.newest->fileName());
    const Replaced r = replaceUnlessChanged(f.path, read, text);
    std::string error;
    // Only written goes on to run the text. Where the file on disk differs, the answer carries the
    // version of what is there now; a missing file has none to give.
    switch (r.outcome) {
        case Replaced::Outcome::written: break;
        case Replaced::Outcome::failed:
            answer.outcome = Outcome::failed;
            answer.message = f.path + ": not written: " + r.error;
            return;
        case Replaced::Outcome::missing:
            answer.outcome = Outcome::stale;
            answer.message = name + " is not on disk (deleted, or an editor is saving it): nothing written";
            return;
        case Replaced::Outcome::changed:
            answer.outcome = Outcome::stale;
            answer.version = contentVersion(r.onDisk);
            answer.message = name + " changed on disk since the page read it: nothing written";
            return;
        case Replaced::Outcome::undone:
            // The file watch reads the editor's save as it reads any.
            answer.outcome = Outcome::stale;
            answer.version = contentVersion(r.onDisk);
            answer.message =
                name + " was saved in an editor while the desk wrote it: the editor's save is kept, nothing written";
            if (say_) say_(line(f.path + ": saved in an editor while the desk wrote: the desk's write undone"));
            return;
    }
    // The desk's own write is marked as already dealt with, so that the next check() does not take
    // it for an editor's save.
    f.applied = f.seen = platform::fileStamp(f.path);
    // The text is on disk by now. If a destination cannot be connected, the answer is failed and
    // the mapping before goes on running.
    if (!apply(f, text, error)) {
        answer.outcome = Outcome::failed;
        answer.message = error;
        return;
    }
    answer.outcome = Outcome::written;
    answer.version = contentVersion(text);
}

// Checks everything that can be checked before the file is touched: the map, the file, its
// permissions, its version, the edit and the edited text. Each refusal returns with nothing
// written. It runs on the loader's thread, like the rest of the work on a File.
tap::MapChangeAnswer Maps::write(const tap::MapChange& c, const char* by) {
    using Outcome = tap::MapChangeAnswer::Outcome;
    tap::MapChangeAnswer a;
    File* f = fileNamed(c.map);
    if (f == nullptr) {
        a.outcome = Outcome::unknown;
        a.message = "no map \"" + c.map + "\" runs";
        return a;
    }
    std::string text, error;
    if (!read(*f, text, error)) {
        if (!platform::fileStamp(f->path).exists) {
            a.outcome = Outcome::stale;
            a.message = std::string(f->newest->fileName()) + " is not on disk (deleted, or an editor is saving it): nothing written";
        } else {
            a.message = error;
        }
        return a;
    }
    // A file (or folder) its owner made read-only is theirs to keep as it is.
    switch (platform::writable(f->path)) {
        case platform::Writable::yes: break;
        case platform::Writable::fileReadOnly:
            a.outcome = Outcome::locked;
            a.message = std::string(f->newest->fileName()) + " is read-only: nothing written (make it writable to tune it here)";
            return a;
        case platform::Writable::folderReadOnly:
            a.outcome = Outcome::locked;
            a.message = "the folder of " + std::string(f->newest->fileName()) +
                        " is read-only: nothing written (a write puts a new file beside it)";
            return a;
    }
    // What is on disk now, saved by an editor a moment ago or not.
    a.version = contentVersion(text);
    // The change was made against the text the page knew. If two changes carry the same version,
    // the first alters the text and with it the version, so the second is refused as stale.
    if (a.version != c.version) {
        a.outcome = Outcome::stale;
        a.message = std::string(f->newest->fileName()) + std::string(" changed on disk since the page read it: nothing written");
        return a;
    }
    EditResult edit = editMapValue(text, c.rule, c.key, c.values);
    switch (edit.error) {
        case EditError::none: break;
        case EditError::unknownRule:
        case EditError::unknownKey: a.outcome = Outcome::unknown; break;
        case EditError::ambiguousRule:
        case EditError::badValue: a.outcome = Outcome::unusable; break;
        case EditError::unreadable:
        case EditError::notInPlace: a.outcome = Outcome::failed; break;
    }
    if (edit.error != EditError::none) {
        a.message = edit.message;
        return a;
    }
    // A trial run of the reader on the whole edited text. The mapping is thrown away; apply()
    // builds another after the write.
    if (!readMap(edit.text, f->path, error)) {
        a.outcome = Outcome::unusable;
        a.message = error;
        return a;
    }
    write(*f, text, edit.text, a);
    if (a.outcome == Outcome::written && say_)
        say_(line(f->path + ": " + c.key + " of " + c.rule + " written " + by));
    return a;
}

// The range a learn found, as the scale's input range; its output range as
// the file writes it.
void Maps::writeLearned(const Learned& l) {
    const std::string map(l.map), rule(l.rule);
    const std::string what = "learn of " + rule + " in " + map + ": ";
    // Said, and kept for the view until the next learn.
    auto refused = [&](const std::string& why) {
        learnt_.set(what + why);
        if (say_) say_(line(what + why));
    };
    File* f = fileNamed(map);
    std::string text, error;
    if (f == nullptr || !read(*f, text, error)) return refused((f == nullptr ? "the map is gone" : error) + "; nothing written");
    // The output range below comes from the mapping that was applied last, so the file must still
    // be the text it was built from.
    if (text != f->appliedText) return refused("the file changed on disk meanwhile; nothing written");
    // An input range without width cannot be scaled from, so equal ends are refused as well as no
    // values at all.
    if (l.range.seen == 0 || l.range.low == l.range.high) return refused("the value did not move; nothing written");
    // The output range as the mapping runs it: its numbers are never
    // changed once it is built, whatever the forwarding thread does with it.
    const Step* scale = nullptr;
    // Takes the first scale step of the first OSC rule that goes by this address or name and has
    // one; matching rules without a scale are passed over. An empty name matches nothing.
    for (const OscOutput& o : f->newest->outputs())
        for (const Rule& r : o.rules)
            if (scale == nullptr && (rule == r.address || (!r.name.empty() && rule == r.name)))
                for (const Step& s : r.steps)
                    if (scale == nullptr && s.kind == Step::Kind::scale) scale = &s;
    if (scale == nullptr) return refused("the rule has no scale now; nothing written");
    const double span = l.range.high - l.range.low;
    // Only the input range is new. If the file has scale = [0, 1, 0, 127] and the value moved
    // between 0.25 and 0.75, about [0.25, 0.75, 0, 127] is written. The version is that of the
    // text just read, so write() refuses if the file changes before it reads it again.
    tap::MapChange c{map, rule, "scale",
                     {typedNumber(l.range.low, span), typedNumber(l.range.high, span), scale->a[2], scale->a[3]},
                     contentVersion(text)};
    const tap::MapChangeAnswer a = write(c, "as learnt");
    if (a.outcome != tap::MapChangeAnswer::Outcome::written) return refused(a.message);
    std::string numbers;
    for (double x : c.values) numbers += (numbers.empty() ? "" : ", ") + mapNumber(x, false);
    learnt_.set("learnt " + rule + " in " + map + ": scale = [" + numbers + "] written");
}

// Takes the changes in the order they came, then the learnt ranges.
void Maps::writeAll() {
    for (;;) {
        Waiting w;
        {
            // Held just to take one change out. The write and its answer run without the lock, so
            // callers of change() do not wait for the disk.
            std::lock_guard<std::mutex> lock(mutex_);
            if (changes_.empty()) break;
            w = std::move(changes_.front());
            changes_.pop_front();
        }
        w.done(write(w.change, "from the page"));
    }
    Learned l;
    while (actions_.takeLearned(l)) writeLearned(l);
}

// Does nothing without files or when the thread already runs. say_ and sayReloads_ are set before
// the thread is made, as it reads them without a lock.
void Maps::start(std::function<void(const std::string&)> say, bool sayReloads) {
    if (maps_.empty() || thread_.joinable()) return;
    say_ = std::move(say);
    sayReloads_ = sayReloads;
    midi_.setSay([say = say_](const std::string& l) { say(line(l)); });
    thread_ = std::thread([this] { run(); });
    std::lock_guard<std::mutex> lock(mutex_);
    // Until this is set, change() answers busy: changes are queued only when there is a thread to
    // write them.
    writing_ = true;
}

// Can be called more than once, as the destructor calls it again: the join is skipped and the
// queue is empty by then.
void Maps::stop() {
    {
        // run() holds this lock from its test of stopping_ until it waits, so the flag cannot slip
        // in between and the wake below is not missed.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // What waits is answered; nothing is written any more.
    std::lock_guard<std::mutex> lock(mutex_);
    // done is called with the mutex held here, so it must not call change(), which takes the same
    // one.
    for (Waiting& w : changes_) {
        tap::MapChangeAnswer a;
        a.outcome = tap::MapChangeAnswer::Outcome::busy;
        a.message = "the tap is ending";
        w.done(a);
    }
    changes_.clear();
    // The forwarding thread has ended: every sounding note off now.
    midi_.stopAll();
    saveRecenterIfChanged();
}

// The loader's thread. It holds the mutex only while it waits and tests stopping_; the files are
// worked on without it.
void Maps::run() {
    platform::nameThisThread("tap maps");
    std::int64_t nextRetry = platform::monotonicNs() + kRetryNs;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::nanoseconds(settings_.checkEveryNs));
        if (stopping_) break;
        lock.unlock();
        // Comes before the file checks, so that they already find the stamps these writes leave
        // behind.
        writeAll();
        saveRecenterIfChanged();
        for (std::unique_ptr<File>& f : maps_) check(*f);
        const std::int64_t now = platform::monotonicNs();
        if (now >= nextRetry) {
            // Counted from now, not from the time that was due: after a slow round the missed
            // retries are not made up one after another.
            nextRetry = now + kRetryNs;
            // Destinations whose names did not resolve yet.
            for (std::unique_ptr<File>& f : maps_)
                if (f->newest != nullptr && f->pending.load() == nullptr) reconnect(*f->newest);
        }
        lock.lock();
    }
}

// Takes up waiting mappings before the bundle runs, so a bundle is handled by one mapping per file
// from start to end. There is no lock; the slots are exchanged atomically.
void Maps::onBundle(const tap::Sample& sample, std::int64_t nowNs) {
    for (std::unique_ptr<File>& f : maps_) {
        // A cheap look on each bundle, for the usual case of nothing waiting. The exchange below
        // has the acquire that makes the mapping's contents visible here.
        if (f->pending.load(std::memory_order_relaxed) != nullptr) {
            Mapping* next = f->pending.exchange(nullptr, std::memory_order_acq_rel);
            if (next != nullptr) {
                // Must come before the old mapping goes into retired: from then on the loader may
                // free it at any time.
                if (f->current != nullptr) next->carryFrom(*f->current);
                // The loader frees it; it empties this slot before it hands
                // over the next mapping, so the slot is free here.
                Mapping* old = f->retired.exchange(f->current, std::memory_order_acq_rel);
                delete old;
                f->current = next;
                // What is held or watched is marked in the rules themselves, so a new mapping
                // needs both set before its first bundle, as they stand now.
                next->applyGate(actions_.gate());
                next->applyLearn(actions_.learning());
            }
        }
    }
    // Filled anew on each bundle, since any of these pointers may just have changed. An entry is
    // null for a file that has no mapping.
    for (std::size_t i = 0; i < maps_.size(); ++i) running_[i] = maps_[i]->current;
    runBundle(actions_, running_.data(), running_.size(), sample, nowNs);

    if (!reportTo_.empty()) report(nowNs);
}

// Fills the same report_ for each map in turn, so a listener must copy what it wants to keep
// before it returns. The index counts files, not mappings: if the second of three has none,
// reports go out for 0 and 2 with maps at 3.
void Maps::report(std::int64_t nowNs) {
    ++report_.bundle;
    report_.receivedNs = nowNs;
    report_.maps = static_cast<std::uint32_t>(maps_.size());
    for (std::size_t i = 0; i < maps_.size(); ++i) {
        if (maps_[i]->current == nullptr) continue;
        report_.map = static_cast<std::uint32_t>(i);
        maps_[i]->current->report(report_);
        maps_[i]->status.copyTo(report_.status, sizeof report_.status);
        report_.failed = maps_[i]->failed.load(std::memory_order_relaxed);
        for (const std::function<void(const MapReport&)>& to : reportTo_) to(report_);
    }
    // The mapping holds its description, so this is never the last hold.
    report_.description.reset();
}

// One line per file, in the order of the settings: what its last load or reload came to.
std::vector<std::string> Maps::reloadLines() const {
    std::vector<std::string> lines;
    for (const std::unique_ptr<File>& f : maps_) lines.push_back(f->status.get());
    return lines;
}

// One line per destination and MIDI port of the running mappings. current is a plain pointer that
// onBundle() changes, so this must not run at the same time as a bundle.
std::vector<std::string> Maps::statusLines() const {
    std::vector<std::string> lines;
    for (const std::unique_ptr<File>& f : maps_) {
        const Mapping* m = f->current;
        if (m == nullptr) continue;
        for (const OscOutput& o : m->outputs())
            for (const std::unique_ptr<OscDestination>& d : o.to)
                lines.push_back("map " + m->name() + " " +
                                tap::destinationLine(d->text, d->ready.load(), d->counts.sent.load(std::memory_order_relaxed),
                                                d->counts.refused.load(std::memory_order_relaxed),
                                                d->counts.dropped.load(std::memory_order_relaxed)));
        for (const MidiOutput& o : m->midi())
            if (o.output) lines.push_back("map " + m->name() + " -> " + o.output->status());
    }
    return lines;
}

}  // namespace map
