// Windows: an output device by name (a loopMIDI port, the system's own
// synthesiser, any other) through the multimedia API.
#include <windows.h>
#include <mmsystem.h>

#include "midi/port.hpp"
#include "platform/system/utf16_win32.hpp"

namespace midi {
namespace {

class WinmmPort : public Port {
public:
    ~WinmmPort() override { close(); }

    std::string open(const PortSettings& settings) override {
        const UINT count = midiOutGetNumDevs();
        if (count == 0)
            return "no MIDI output device on this computer: create one named \"" + settings.name +
                   "\" with loopMIDI";
        std::string names;
        for (UINT i = 0; i < count; ++i) {
            MIDIOUTCAPSW caps{};
            if (midiOutGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
            const std::string name = platform::utf8FromUtf16(caps.szPname);
            if (name != settings.name) {
                names += (names.empty() ? "" : ", ") + ("\"" + name + "\"");
                continue;
            }
            if (midiOutOpen(&handle_, i, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
                handle_ = nullptr;
                return "the MIDI device \"" + name + "\" is in use: close the program that holds it";
            }
            return "";
        }
        return "no MIDI output device named \"" + settings.name + "\" (there are " + names +
               "): create it with loopMIDI, or write one of those";
    }

    Sent send(const Message& m) override {
        const DWORD word = static_cast<DWORD>(m.bytes[0]) | (static_cast<DWORD>(m.bytes[1]) << 8) |
                           (static_cast<DWORD>(m.bytes[2]) << 16);
        const MMRESULT r = midiOutShortMsg(handle_, word);
        if (r == MMSYSERR_NOERROR) return Sent::ok;
        return r == MIDIERR_NOTREADY ? Sent::full : Sent::lost;
    }

    void close() override {
        if (handle_) midiOutClose(handle_);
        handle_ = nullptr;
    }

private:
    HMIDIOUT handle_ = nullptr;
};

}  // namespace

std::string knownApis() { return "none to choose on Windows: the device is found by its name"; }

// `api` chooses between Linux's MIDI systems; a map written there names
// the same port here, so it is not refused.
std::unique_ptr<Port> systemPort(const std::string&, std::string&) { return std::make_unique<WinmmPort>(); }

}  // namespace midi
