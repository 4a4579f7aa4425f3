#include "tap_program/wiring.hpp"

#include <cstdio>
#include <initializer_list>

#include "common/exit_codes.hpp"
#include "feature/report.hpp"
#include "tap/connector.hpp"

namespace tap {
namespace {

int fail(const std::string& text, int status) {
    std::fprintf(stderr, "trackosc-tap: %s\n", text.c_str());
    return status;
}

}  // namespace

int Features::make(const Settings& s, const Intake& listener) {
    std::string error;
    if (!s.mapFiles.empty() && !(control = makeControlSide(s.control, error)))
        return fail("--control " + error, common::kExitFailure);
    loopsBack = [&listener, c = control.get()](const oscpkt::Endpoint& to) {
        return pointsAtListener(to, listener.boundAddress(), listener.boundPort()) || (c && c->receives(to));
    };
    maps = makeMapSide(s.mapFiles, loopsBack, error);
    if (!maps && !s.mapFiles.empty()) return fail(error, common::kExitUsage);
    if (s.serving && !(web = makeWebSide(s.web, maps ? &maps->desk() : nullptr, error)))
        return fail(error, common::kExitFailure);
    if (web && maps) maps->reportTo([w = web.get()](const map::MapReport& r) { w->offerMap(r); });
    if (s.oscqueryServing && !(oscquery = makeOscQuerySide(s.oscquery, s.groups(), error)))
        return fail(error, common::kExitFailure);
    if (oscquery && maps) maps->reportTo([q = oscquery.get()](const map::MapReport& r) { q->offerMap(r); });
    if (control) control->actOn(*maps);
    return -1;
}

std::vector<Feature*> Features::list() const {
    std::vector<Feature*> all;
    for (Feature* f : std::initializer_list<Feature*>{web.get(), oscquery.get(), maps.get(), control.get()})
        if (f != nullptr) all.push_back(f);
    return all;
}

void Features::start(const Say& say, bool view) {
    for (Feature* f : list()) f->start(say, view);
}

void Features::stop() {
    const std::vector<Feature*> all = list();
    for (auto f = all.rbegin(); f != all.rend(); ++f) (*f)->stop();
}

}  // namespace tap
