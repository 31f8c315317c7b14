/*
 * Publishes the services through an Avahi client and one entry group, driven by Avahi's state
 * callbacks. Connect creates the client; when OnClient hears that the daemon runs, Publish fills
 * and commits the group, and OnGroup then records the host name or picks another service name.
 * Once the poll's thread runs, the callbacks on it are what touches the client, group and name,
 * until the destructor stops it. The announced host name is also read from other threads, so
 * m_mutex guards it.
 */
#include "dns_sd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <iostream>
#include <sstream>

namespace qvbridge {

CDnsSd::CDnsSd(std::string name, std::vector<CDnsSdService> services)
    : m_name(std::move(name)), m_services(std::move(services)) {
    m_poll = avahi_threaded_poll_new();
    if (m_poll == nullptr) {
        std::cerr << "bridge: DNS-SD not announced (no Avahi poll)\n";
        return;
    }
    // The client is made before the thread starts, so no callback on that thread can touch these
    // members while Connect runs.
    if (!Connect()) {
        avahi_threaded_poll_free(m_poll);
        m_poll = nullptr;
        return;
    }
    avahi_threaded_poll_start(m_poll);
}

CDnsSd::~CDnsSd() {
    if (m_poll == nullptr) {
        return;
    }
    // Stopping waits for the thread, so no callback can run while the client and its poll are
    // freed; the client must go before the poll it uses.
    avahi_threaded_poll_stop(m_poll);
    if (m_client != nullptr) {
        avahi_client_free(m_client);  // frees its entry groups too
    }
    avahi_threaded_poll_free(m_poll);
}

std::string CDnsSd::AnnouncedHost() const {
    std::lock_guard lock(m_mutex);
    return m_announcedHost;
}

// Before the poll's thread runs, or on it. Without a daemon the client waits for one (NO_FAIL).
bool CDnsSd::Connect() {
    int error = 0;
    // A group belongs to the client that made it and is freed with it, so a pointer left from an
    // earlier client must not be reused.
    m_group = nullptr;
    m_client = avahi_client_new(
        avahi_threaded_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* c, AvahiClientState s, void* self) { OnClient(c, static_cast<int>(s), self); }, this,
        &error);
    if (m_client == nullptr) {
        std::cerr << "bridge: DNS-SD not announced (" << avahi_strerror(error) << ")\n";
        return false;
    }
    return true;
}

void CDnsSd::OnClient(AvahiClient* client, int state, void* self) {
    auto* me = static_cast<CDnsSd*>(self);
    switch (static_cast<AvahiClientState>(state)) {
        case AVAHI_CLIENT_S_RUNNING:
            // The client is passed along because Avahi can call this from inside avahi_client_new,
            // before m_client is assigned.
            me->Publish(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The machine's own name is being settled: the services go again once it is.
            if (me->m_group != nullptr) {
                avahi_entry_group_reset(me->m_group);
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!me->m_saidWaiting) {
                me->m_saidWaiting = true;
                std::cerr << "bridge: DNS-SD waits for the Avahi daemon (not reachable now)\n";
            }
            break;
        case AVAHI_CLIENT_FAILURE: {
            // The lock ends with this block: Connect below can enter OnClient again before it
            // returns, and this mutex is not recursive.
            std::lock_guard lock(me->m_mutex);
            me->m_announcedHost.clear();
        }
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went (restarted, say): a new client waits for it and announces again.
                avahi_client_free(client);
                me->m_client = nullptr;
                me->m_saidWaiting = false;
                me->Connect();
            } else {
                std::cerr << "bridge: DNS-SD stopped (" << avahi_strerror(avahi_client_errno(client))
                          << ")\n";
            }
            break;
    }
}

void CDnsSd::OnGroup(AvahiEntryGroup* group, int state, void* self) {
    auto* me = static_cast<CDnsSd*>(self);
    switch (static_cast<AvahiEntryGroupState>(state)) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: {
            AvahiClient* client = avahi_entry_group_get_client(group);
            const char* host = avahi_client_get_host_name_fqdn(client);
            {
                std::lock_guard lock(me->m_mutex);
                me->m_announcedHost = host != nullptr ? host : "";
            }
            std::ostringstream line;  // one write: the loop's thread prints too
            line << "dns-sd: \"" << me->m_name << "\" on " << (host != nullptr ? host : "?") << "\n";
            std::cout << line.str() << std::flush;
            break;
        }
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // Another service has the name: take the next one Avahi proposes ("name #2").
            char* next = avahi_alternative_service_name(me->m_name.c_str());
            std::cerr << "bridge: DNS-SD name \"" << me->m_name << "\" is taken; trying \"" << next << "\"\n";
            me->m_name = next;
            avahi_free(next);
            // Publish leaves a group that has entries alone, so it must be emptied before it can
            // be filled under the new name.
            avahi_entry_group_reset(group);
            me->Publish(avahi_entry_group_get_client(group));
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            std::cerr << "bridge: DNS-SD not announced ("
                      << avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))) << ")\n";
            break;
        default:
            break;
    }
}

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
    // Shared by the adds below: after the first negative result the remaining adds and the commit
    // are skipped.
    int r = 0;
    for (const CDnsSdService& s : m_services) {
        AvahiStringList* txt = nullptr;
        for (const std::string& t : s.txt) {
            // Avahi puts the new entry at the head and returns that head: adding a=1 and then b=2
            // gives the order b=2, a=1.
            txt = avahi_string_list_add(txt, t.c_str());
        }
        const AvahiProtocol protocol = s.family == 4   ? AVAHI_PROTO_INET
                                       : s.family == 6 ? AVAHI_PROTO_INET6
                                                       : AVAHI_PROTO_UNSPEC;
        auto add = [&](AvahiIfIndex i) {
            if (r >= 0) {
                r = avahi_entry_group_add_service_strlst(m_group, i, protocol,
                                                         static_cast<AvahiPublishFlags>(0), m_name.c_str(),
                                                         s.type.c_str(), nullptr, nullptr, s.port, txt);
            }
        };
        // No list of their own for the "every interface" case: GCC 12 at -O3 takes the copied one's growth for
        // a free of memory it did not allocate.
        if (s.interfaces.empty()) {
            add(AVAHI_IF_UNSPEC);
        }
        for (unsigned i : s.interfaces) {
            add(static_cast<AvahiIfIndex>(i));
        }
        // Avahi copies the entries when adding, so the list stays ours to free, also after a
        // failed add.
        avahi_string_list_free(txt);
    }
    // A collision reported directly by an add takes the same path as one reported later by
    // callback; the handler resets the group and publishes anew, so this round ends here.
    if (r == AVAHI_ERR_COLLISION) {
        OnGroup(m_group, AVAHI_ENTRY_GROUP_COLLISION, this);
        return;
    }
    // Entries stay unannounced until the commit, and success here only starts the registration;
    // the host name is set once the group is established.
    if (r >= 0) {
        r = avahi_entry_group_commit(m_group);
    }
    if (r < 0) {
        std::cerr << "bridge: DNS-SD not announced (" << avahi_strerror(r) << ")\n";
    }
}

}  // namespace qvbridge
