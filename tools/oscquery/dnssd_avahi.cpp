// DNS-SD through avahi-client: the client runs on avahi's own threaded
// poll, so that neither the forwarding nor the OSCQuery thread waits on the
// daemon. A name that another computer already uses gets avahi's
// alternative ("trackosc on HOST #2").
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <cstdio>

#include "oscquery/dnssd.hpp"

namespace oscquery {

struct Announcer::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // Fires on avahi's thread to announce what update() handed over: the
    // calls to the daemon are made there, not on the caller's.
    AvahiTimeout* republish = nullptr;
    std::vector<Service> services;
    bool running = false;

    void publish();
    void rename();
};

namespace {

void onGroup(AvahiEntryGroup*, AvahiEntryGroupState state, void* data) {
    auto* m = static_cast<Announcer::Impl*>(data);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) m->rename();
    if (state == AVAHI_ENTRY_GROUP_FAILURE)
        std::fprintf(stderr, "trackosc-tap: DNS-SD: the announcement failed: %s\n",
                     avahi_strerror(avahi_client_errno(m->client)));
}

void onClient(AvahiClient* c, AvahiClientState state, void* data) {
    auto* m = static_cast<Announcer::Impl*>(data);
    // Runs first inside avahi_client_new, before m->client is set.
    m->client = c;
    m->running = state == AVAHI_CLIENT_S_RUNNING;
    if (m->running) m->publish();
    if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
        if (m->group != nullptr) avahi_entry_group_reset(m->group);
    }
}

void onRepublish(AvahiTimeout* t, void* data) {
    auto* m = static_cast<Announcer::Impl*>(data);
    avahi_threaded_poll_get(m->poll)->timeout_update(t, nullptr);
    if (m->group != nullptr) avahi_entry_group_reset(m->group);
    if (m->running) m->publish();
}

}  // namespace

void Announcer::Impl::publish() {
    if (group == nullptr) group = avahi_entry_group_new(client, onGroup, this);
    if (group == nullptr) return;
    if (!avahi_entry_group_is_empty(group)) return;
    for (const Service& s : services) {
        AvahiStringList* txt = nullptr;
        for (const std::string& t : s.txt) txt = avahi_string_list_add(txt, t.c_str());
        const int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                            static_cast<AvahiPublishFlags>(0), s.name.c_str(),
                                                            s.type.c_str(), nullptr, nullptr,
                                                            static_cast<std::uint16_t>(s.port), txt);
        avahi_string_list_free(txt);
        if (rc == AVAHI_ERR_COLLISION) return rename();
        if (rc < 0) {
            std::fprintf(stderr, "trackosc-tap: DNS-SD: %s \"%s\" not announced: %s\n", s.type.c_str(),
                         s.name.c_str(), avahi_strerror(rc));
            continue;
        }
    }
    if (!avahi_entry_group_is_empty(group)) avahi_entry_group_commit(group);
}

void Announcer::Impl::rename() {
    // Another computer has the name: every service takes avahi's next
    // alternative, so that they stay together under one name.
    for (Service& s : services) {
        char* other = avahi_alternative_service_name(s.name.c_str());
        if (&s == &services.front())
            std::fprintf(stderr, "trackosc-tap: DNS-SD: \"%s\" is taken on this network; announced as \"%s\"\n",
                         s.name.c_str(), other);
        s.name = other;
        avahi_free(other);
    }
    if (group != nullptr) avahi_entry_group_reset(group);
    if (running) publish();
}

Announcer::Announcer() : impl_(std::make_unique<Impl>()) {}

Announcer::~Announcer() { stop(); }

bool Announcer::start(const std::vector<Service>& services, std::string& error) {
    Impl& m = *impl_;
    m.services = services;
    m.poll = avahi_threaded_poll_new();
    if (m.poll == nullptr) {
        error = "not announced by DNS-SD: no memory for avahi";
        return false;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(m.poll);
    int rc = 0;
    avahi_threaded_poll_lock(m.poll);
    m.republish = api->timeout_new(api, nullptr, onRepublish, &m);
    m.client = avahi_client_new(api, static_cast<AvahiClientFlags>(0), onClient, &m, &rc);
    avahi_threaded_poll_unlock(m.poll);
    if (m.client == nullptr) {
        error = std::string("not announced by DNS-SD (avahi: ") + avahi_strerror(rc) + "); everything else goes on";
        avahi_threaded_poll_free(m.poll);
        m.poll = nullptr;
        return false;
    }
    if (avahi_threaded_poll_start(m.poll) < 0) {
        error = "not announced by DNS-SD: avahi's thread did not start";
        avahi_client_free(m.client);
        avahi_threaded_poll_free(m.poll);
        m.client = nullptr;
        m.poll = nullptr;
        return false;
    }
    return true;
}

void Announcer::update(const std::vector<Service>& services) {
    Impl& m = *impl_;
    if (m.poll == nullptr) return;
    avahi_threaded_poll_lock(m.poll);
    m.services = services;
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    avahi_threaded_poll_get(m.poll)->timeout_update(m.republish, &now);
    avahi_threaded_poll_unlock(m.poll);
}

void Announcer::stop() {
    Impl& m = *impl_;
    if (m.poll == nullptr) return;
    avahi_threaded_poll_stop(m.poll);
    // Freeing the client withdraws its groups: the daemon sends the
    // goodbyes, so that browsers drop the tap at once.
    if (m.group != nullptr) avahi_entry_group_free(m.group);
    avahi_client_free(m.client);
    // The poll frees its timeouts with it.
    avahi_threaded_poll_free(m.poll);
    m.group = nullptr;
    m.client = nullptr;
    m.republish = nullptr;
    m.poll = nullptr;
}

}  // namespace oscquery
