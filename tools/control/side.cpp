// The performer's controls as the tap runs them (feature/sides.hpp): the
// control port and the view's keys, both over the maps' actions. In a
// build without the maps, side_none.cpp stands here.
#include <memory>

#include "control/keys.hpp"
#include "control/port.hpp"
#include "feature/sides.hpp"

namespace tap {
namespace {

// Joins two parts that may each be absent: port_ is null without a control port, and keysOn_ is
// false without a view or a terminal. actOn has to come before start, because start and the later
// hooks reach the maps through maps_ without testing it.
class Controls : public ControlSide {
public:
    bool open(const ControlSettings& s, std::string& error) {
        // Port 0 stands for no control port: that is a success, and port_ stays null.
        if (s.port == 0) return true;
        port_ = std::make_unique<control::ControlPort>();
        return port_->open(s.host, s.port, error);
    }
    bool receives(const oscpkt::Endpoint& to) const override { return port_ && port_->receives(to); }
    void actOn(MapSide& maps) override { maps_ = &maps; }
    void start(const Say& say, bool view) override {
        if (port_) port_->start(maps_->actions(), say);
        // The view is tested first, so without one the keys never open the terminal's input.
        keysOn_ = view && keys_.start();
    }
    void onLoop() override {
        if (keysOn_) keys_.onLoop(*maps_);
    }
    void viewLines(std::vector<std::string>& lines) const override {
        if (port_) lines.push_back(port_->status());
        if (keysOn_)
            for (std::string& l : keys_.viewLines(*maps_)) lines.push_back(std::move(l));
    }
    void closingLines(std::vector<std::string>& lines) const override {
        if (port_ && !port_->status().empty()) lines.push_back(port_->status());
    }
    void stop() override {
        keys_.stop();
        if (port_) port_->stop();
    }

private:
    std::unique_ptr<control::ControlPort> port_;
    control::Keys keys_;
    bool keysOn_ = false;
    // Not owned; it must outlive the running threads.
    MapSide* maps_ = nullptr;
};

}  // namespace

// Null says that the control port is available; ControlOptions::check refuses the option with any
// other answer.
const char* controlMissing() { return nullptr; }

std::unique_ptr<ControlSide> makeControlSide(const ControlSettings& settings, std::string& error) {
    auto side = std::make_unique<Controls>();
    if (!side->open(settings, error)) return nullptr;
    return side;
}

}  // namespace tap
