/*
 * Registers two services, one per port, under one name in a single Avahi entry group. The
 * constructor makes the client and starts Avahi's thread; from then on client and group state
 * changes drive Publish, which fills the group when the daemon is running and the group is empty.
 * A reset empties the group, so it is the step that lets a later Publish register again. A null
 * m_poll marks an object that announces nothing.
 */
#include "dns_sd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <iostream>

namespace qvbridge {

// On either failure m_poll ends up null, which Announcing and the destructor rely on. With flags
// of 0 the client is not made when the daemon cannot be reached, so there is no later retry.
CDnsSd::CDnsSd(std::string name, std::uint16_t httpPort, std::uint16_t oscPort)
    : m_name(std::move(name)), m_httpPort(httpPort), m_oscPort(oscPort) {
    m_poll = avahi_threaded_poll_new();
    if (m_poll == nullptr) {
        std::cerr << "bridge: DNS-SD not announced (no Avahi poll)\n";
        return;
    }
    int error = 0;
    // Lock before the thread runs: the client's first callback comes from it.
    m_client = avahi_client_new(
        avahi_threaded_poll_get(m_poll), static_cast<AvahiClientFlags>(0),
        [](AvahiClient* c, AvahiClientState s, void* self) { OnClient(c, static_cast<int>(s), self); }, this,
        &error);
    if (m_client == nullptr) {
        std::cerr << "bridge: DNS-SD not announced (Avahi daemon not reachable: " << avahi_strerror(error)
                  << ")\n";
        avahi_threaded_poll_free(m_poll);
        m_poll = nullptr;
        return;
    }
    avahi_threaded_poll_start(m_poll);
}

// The thread is stopped first, so that no callback runs while the client and then the poll it uses
// are freed.
CDnsSd::~CDnsSd() {
    if (m_poll == nullptr) {
        return;
    }
    avahi_threaded_poll_stop(m_poll);
    if (m_client != nullptr) {
        avahi_client_free(m_client);  // frees its entry groups too
    }
    avahi_threaded_poll_free(m_poll);
}

// Uses the client passed in and not m_client, because Avahi can make the first callback from
// within avahi_client_new, before m_client is assigned.
void CDnsSd::OnClient(AvahiClient* client, int state, void* self) {
    auto* me = static_cast<CDnsSd*>(self);
    switch (static_cast<AvahiClientState>(state)) {
        case AVAHI_CLIENT_S_RUNNING:
            me->Publish(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's host name is in dispute or being registered, so the entries are
            // withdrawn. The emptied group is filled again when the client returns to running.
            if (me->m_group != nullptr) {
                avahi_entry_group_reset(me->m_group);
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            std::cerr << "bridge: DNS-SD stopped (" << avahi_strerror(avahi_client_errno(client)) << ")\n";
            break;
        default:
            break;
    }
}

// The new name stays in m_name, so later registrations use it too: "Studio" becomes "Studio #2".
// The reset must come before Publish, which leaves a group with entries alone.
void CDnsSd::OnGroup(AvahiEntryGroup* group, int state, void* self) {
    auto* me = static_cast<CDnsSd*>(self);
    if (static_cast<AvahiEntryGroupState>(state) == AVAHI_ENTRY_GROUP_COLLISION) {
        // Another service has the name: take the next one Avahi proposes.
        char* next = avahi_alternative_service_name(me->m_name.c_str());
        me->m_name = next;
        // Avahi allocated the string, so it goes back through avahi_free once m_name has its copy.
        avahi_free(next);
        avahi_entry_group_reset(group);
        me->Publish(avahi_entry_group_get_client(group));
    }
}

// The group is made once and then reused. A group that already has entries is left as it is, so a
// repeated running state does not add the services twice.
void CDnsSd::Publish(AvahiClient* client) {
    if (m_group == nullptr) {
        m_group = avahi_entry_group_new(
            client,
            [](AvahiEntryGroup* g, AvahiEntryGroupState s, void* self) {
                OnGroup(g, static_cast<int>(s), self);
            },
            this);
        if (m_group == nullptr) {
            std::cerr << "bridge: DNS-SD not announced (" << avahi_strerror(avahi_client_errno(client))
                      << ")\n";
            return;
        }
    }
    if (!avahi_entry_group_is_empty(m_group)) {
        return;
    }
    // Nothing is visible on the network until the commit. A negative result skips the remaining
    // steps and is reported once at the end; the null domain and host leave both to the daemon's
    // defaults.
    int r = avahi_entry_group_add_service(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          static_cast<AvahiPublishFlags>(0), m_name.c_str(), "_oscjson._tcp",
                                          nullptr, nullptr, m_httpPort, nullptr);
    if (r >= 0) {
        r = avahi_entry_group_add_service(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          static_cast<AvahiPublishFlags>(0), m_name.c_str(), "_osc._udp",
                                          nullptr, nullptr, m_oscPort, nullptr);
    }
    if (r >= 0) {
        r = avahi_entry_group_commit(m_group);
    }
    if (r < 0) {
        std::cerr << "bridge: DNS-SD not announced (" << avahi_strerror(r) << ")\n";
    }
}

}  // namespace qvbridge
