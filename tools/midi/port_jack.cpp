// A JACK MIDI output port ("NAME:out"), for JACK and PipeWire's JACK. Our
// own client rather than RtMidi's: a JACK server that ends must show as a
// lost port (RtMidi's JACK output waits for room in its buffer, which a
// server that has gone never makes), and a full buffer must cost a message,
// not a wait.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "midi/backends.hpp"
#include "midi/cycle_drain.hpp"
#include "midi/selection_memory.hpp"

namespace midi {
namespace {

// Each message in the buffer: its size, then three bytes.
constexpr std::size_t kRecord = 4;
// Pauses of a millisecond, at most, that close waits for the server, and
// that a connection waits to be in the server's graph.
constexpr int kCloseWaits = 2000;
constexpr int kConnectWaits = 2000;

void quiet(const char*) {}

class JackPort : public Port {
public:
    ~JackPort() override { close(); }

    std::string open(const PortSettings& settings) override {
        // libjack's own complaints, once a second while no server runs,
        // would bury our one line.
        jack_set_error_function(quiet);
        jack_set_info_function(quiet);
        jack_status_t status{};
        client_ = jack_client_open(settings.name.c_str(), JackNoStartServer, &status);
        if (!client_)
            return "no JACK server running: start one (jackd, qjackctl, or PipeWire's JACK), "
                   "or write api = \"alsa\"";
        ring_ = jack_ringbuffer_create(4096 * kRecord);
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!ring_ || !port_) {
            close();
            return "the JACK server refused a MIDI port: see its log";
        }
        jack_set_process_callback(client_, &JackPort::process, this);
        jack_on_shutdown(client_, &JackPort::shutdown, this);
        if (jack_activate(client_) != 0) {
            close();
            return "the JACK server refused to run our client: see its log";
        }
        connect_ = settings.connect;
        return "";
    }

    Sent send(const Message& m) override {
        if (lost_.load()) return Sent::lost;
        if (jack_ringbuffer_write_space(ring_) < kRecord) return Sent::full;
        const char record[kRecord] = {static_cast<char>(m.size), static_cast<char>(m.bytes[0]),
                                      static_cast<char>(m.bytes[1]), static_cast<char>(m.bytes[2])};
        jack_ringbuffer_write(ring_, record, kRecord);
        wrote_ = true;
        return Sent::ok;
    }

    bool lost() const override { return lost_.load(); }
    bool greetsReceivers() const override { return true; }

    std::string name() const override { return port_ ? jack_port_name(port_) : ""; }

    Link link(std::string& why) override {
        why.clear();
        if (connect_.empty() || lost_.load()) return Link::none;
        // JACK drops the connection itself when the other port goes.
        if (jack_port_connected_to(port_, connect_.c_str())) return Link::connected;
        if (jack_port_by_name(client_, connect_.c_str()) == nullptr) {
            why = "no JACK port named \"" + connect_ + "\" yet (see jack_lsp)";
            return Link::waiting;
        }
        jack_port_t* target = jack_port_by_name(client_, connect_.c_str());
        if (target == nullptr || !(jack_port_flags(target) & JackPortIsInput) ||
            std::string(jack_port_type(target)) != JACK_DEFAULT_MIDI_TYPE) {
            why = "\"" + connect_ + "\" is not a MIDI input (see jack_lsp -t -p)";
            return Link::waiting;
        }
        const int r = jack_connect(client_, jack_port_name(port_), connect_.c_str());
        // The server takes a new connection into its graph at the start of
        // a cycle: one already running carries what we send into a graph
        // without it, lost. Only once the graph has it is the port said to
        // be connected; what is queued meanwhile waits (the output's
        // thread is here) and then arrives.
        if (r == 0 || r == EEXIST) {
            for (int i = 0; i < kConnectWaits && !lost_.load(); ++i) {
                if (jack_port_connected_to(port_, connect_.c_str())) return Link::connected;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // A program's port is there a moment before the program runs.
        why = "\"" + connect_ + "\" is there, not ready yet";
        return Link::waiting;
    }

    void close() override {
        if (client_) {
            // What is buffered (the notes switched off at the end) goes out
            // first, and a cycle more, so that the cycle that carried it
            // reaches the ports connected to ours: a few cycles of the
            // server, up to seconds where a loaded machine runs it late.
            if (ring_ && wrote_)
                drain_.wait([this] { return jack_ringbuffer_read_space(ring_) == 0; }, [this] { return lost_.load(); },
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, kCloseWaits);
            if (!lost_.load()) jack_deactivate(client_);
            jack_client_close(client_);
            client_ = nullptr;
            port_ = nullptr;
            wrote_ = false;
        }
        if (ring_) {
            jack_ringbuffer_free(ring_);
            ring_ = nullptr;
        }
    }

private:
    // JACK's real-time thread: what is buffered goes out at the start of
    // this cycle, in order; what does not fit waits for the next one.
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackPort*>(arg);
        void* buffer = jack_port_get_buffer(self->port_, frames);
        jack_midi_clear_buffer(buffer);
        // A receiver that joined since the last cycle (by a patchbay, by
        // hand or by our own link) gets the parameters selected before the
        // values that follow: the graph of this cycle is the one it joined.
        // (One that takes another's place between two cycles leaves the
        // count as it was, and waits for the encoder's next selection.)
        const int links = jack_port_connected(self->port_);
        if (links > self->links_)
            self->selection_.replay([buffer](const Message& m) {
                jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, m.size);
                if (!event) return false;
                for (std::size_t i = 0; i < m.size; ++i) event[i] = m.bytes[i];
                return true;
            });
        self->links_ = links;
        char record[kRecord];
        while (jack_ringbuffer_peek(self->ring_, record, kRecord) == kRecord) {
            const std::size_t size = static_cast<unsigned char>(record[0]);
            if (size < 1 || size > 3) {
                jack_ringbuffer_read_advance(self->ring_, kRecord);
                continue;
            }
            jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, size);
            if (!event) break;
            Message m;
            m.size = static_cast<std::uint8_t>(size);
            for (std::size_t i = 0; i < size; ++i) {
                m.bytes[i] = static_cast<std::uint8_t>(record[1 + i]);
                event[i] = m.bytes[i];
            }
            self->selection_.saw(m);
            jack_ringbuffer_read_advance(self->ring_, kRecord);
        }
        self->drain_.cycleEnded();
        return 0;
    }

    static void shutdown(void* arg) { static_cast<JackPort*>(arg)->lost_.store(true); }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
    std::atomic<bool> lost_{false};
    bool wrote_ = false;  // something was buffered: close waits for it to go out
    CycleDrain drain_;
    std::string connect_;
    // JACK's real-time thread's own.
    SelectionMemory selection_;
    int links_ = 0;  // connections of our port in the last cycle's graph
};

}  // namespace

std::unique_ptr<Port> makeJackPort() { return std::make_unique<JackPort>(); }

}  // namespace midi
