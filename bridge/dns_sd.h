// The DNS-SD announcement of the bridge (_oscjson._tcp for OSCQuery, _osc._udp for plain OSC) through the
// system's Avahi daemon, on Avahi's own thread, on the interfaces that each service is served on. A daemon that
// is not there yet, or that restarts, is waited for and the services announced again; a name that another
// service holds gives way to the next free one ("name #2"). On Windows through the system's own DNS-SD API
// (windows/dns_sd.cpp); without it there it says so once and does nothing.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace qvbridge {

struct CDnsSdService {
    std::string type;  // "_oscjson._tcp"
    std::uint16_t port = 0;
    std::vector<unsigned> interfaces;  // empty: every interface
    int family = 0;                    // 4 or 6: only that family's addresses; 0: both
    std::vector<std::string> txt;      // "key=value"
};

class CDnsSd {
  public:
    CDnsSd(std::string name, std::vector<CDnsSdService> services);
    // The bridge's two services, each on the interfaces that its socket serves (none when no interface holds
    // its address: it says so); null when neither is announced.
    static std::unique_ptr<CDnsSd> ForBridge(const std::string& name, const boost::asio::ip::address& http,
                                             std::uint16_t httpPort, const boost::asio::ip::address& osc,
                                             std::uint16_t oscPort);
    ~CDnsSd();
    CDnsSd(const CDnsSd&) = delete;
    CDnsSd& operator=(const CDnsSd&) = delete;

    // Any thread. The machine's DNS-SD host name ("studio.local") once the services are announced, else empty.
    std::string AnnouncedHost() const;

#if defined(_WIN32)
    bool Announcing() const {
        return m_windows != nullptr;
    }

  private:
    struct CWindows;
    std::unique_ptr<CWindows> m_windows;
    std::string m_name;
    std::vector<CDnsSdService> m_services;
#else
    bool Announcing() const {
        return m_poll != nullptr;
    }

  private:
    static void OnClient(AvahiClient* client, int state, void* self);
    static void OnGroup(AvahiEntryGroup* group, int state, void* self);
    bool Connect();
    void Publish(AvahiClient* client);

    std::string m_name;
    std::vector<CDnsSdService> m_services;
    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    bool m_saidWaiting = false;
    mutable std::mutex m_mutex;
    std::string m_announcedHost;  // under m_mutex
#endif
};

}  // namespace qvbridge
