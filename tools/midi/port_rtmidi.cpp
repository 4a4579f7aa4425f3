// The ALSA sequencer through RtMidi: a virtual output port that DAWs and
// `aconnect -l` see, or a port of ours subscribed to an existing one.
#include <RtMidi.h>
#include <alsa/asoundlib.h>

#include "midi/backends.hpp"

namespace midi {
namespace {

void quiet(const char*, int, const char*, int, const char*, ...) {}

// Whether the sequencer can be opened at all, asked of ALSA itself: RtMidi
// and alsa-lib would each write their complaint to stderr once a second.
bool haveSequencer() {
    snd_lib_error_set_handler(quiet);
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0) return false;
    snd_seq_close(seq);
    return true;
}

class AlsaPort : public Port {
public:
    std::string open(const PortSettings& settings) override {
        if (!haveSequencer())
            return "no ALSA sequencer here: load it (sudo modprobe snd-seq), or write api = \"jack\" for a JACK port";
        try {
            out_ = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, settings.name);
        } catch (const RtMidiError& e) {
            out_.reset();
            return "no ALSA sequencer (" + e.getMessage() +
                   "): load it (sudo modprobe snd-seq), or write api = \"jack\" for a JACK port";
        }
        // Errors from here on come to us instead of stderr or an exception.
        out_->setErrorCallback(&AlsaPort::onError, this);
        name_ = settings.name;
        connect_ = settings.connect;
        // Made at once, connected or not: link() subscribes it once the
        // other port exists.
        out_->openVirtualPort(settings.name);
        return takeError("the ALSA sequencer refused the port");
    }

    Link link(std::string& why) override {
        why.clear();
        if (connect_.empty()) return Link::none;
        const unsigned count = out_->getPortCount();
        unsigned found = count;
        for (unsigned i = 0; i < count && found == count; ++i)
            if (out_->getPortName(i).rfind(connect_, 0) == 0) found = i;
        if (found == count) {
            linked_ = false;
            why = "no ALSA sequencer port named \"" + connect_ + "\" yet (see aconnect -l)";
            return Link::waiting;
        }
        if (linked_) return Link::connected;
        // RtMidi subscribes a port only as it opens it: the virtual one (or
        // the one subscribed to the port that went) makes way.
        out_->closePort();
        out_->openPort(found, name_);
        why = takeError("the ALSA sequencer refused the connection");
        linked_ = why.empty();
        return linked_ ? Link::connected : Link::waiting;
    }

    Sent send(const Message& m) override {
        error_.clear();
        out_->sendMessage(m.bytes, m.size);
        return error_.empty() ? Sent::ok : Sent::full;
    }

    void close() override { out_.reset(); }

private:
    std::string takeError(const std::string& what) {
        if (error_.empty()) return "";
        std::string why = what + " (" + error_ + ")";
        error_.clear();
        return why;
    }

    static void onError(RtMidiError::Type, const std::string& text, void* self) {
        static_cast<AlsaPort*>(self)->error_ = text;
    }

    std::unique_ptr<RtMidiOut> out_;
    std::string error_, name_, connect_;
    bool linked_ = false;
};

}  // namespace

std::unique_ptr<Port> makeAlsaPort() { return std::make_unique<AlsaPort>(); }

}  // namespace midi
