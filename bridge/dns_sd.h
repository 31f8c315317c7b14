// The DNS-SD announcement of the bridge (_oscjson._tcp for OSCQuery, _osc._udp for plain OSC) through the
// system's Avahi daemon, on Avahi's own thread (dns_sd.cpp); on Windows through the system's own DNS-SD API
// (windows/dns_sd.cpp). Without a reachable daemon or API it says so once and does nothing.
#pragma once

#include <cstdint>
#include <string>

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace qvbridge {

class CDnsSd {
  public:
    CDnsSd(std::string name, std::uint16_t httpPort, std::uint16_t oscPort);
    ~CDnsSd();
    CDnsSd(const CDnsSd&) = delete;
    CDnsSd& operator=(const CDnsSd&) = delete;

#if defined(_WIN32)
    bool Announcing() const {
        return m_windows != nullptr;
    }

  private:
    struct CWindows;
    CWindows* m_windows = nullptr;
    std::string m_name;
    std::uint16_t m_httpPort, m_oscPort;
#else
    bool Announcing() const {
        return m_poll != nullptr;
    }

  private:
    static void OnClient(AvahiClient* client, int state, void* self);
    static void OnGroup(AvahiEntryGroup* group, int state, void* self);
    void Publish(AvahiClient* client);

    std::string m_name;
    std::uint16_t m_httpPort, m_oscPort;
    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
#endif
};

}  // namespace qvbridge
