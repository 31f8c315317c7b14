// One host as the bridge keeps it: opens a session where a token is set (the link does), subscribes and
// renews, reads the whole published tree into the mirror with pipelined requests, keeps it current from
// pushes, declarations and deletions, re-reads what it may have missed (a short push count, a selector whose
// items changed), and reads everything again when the host comes back after going away.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "host_link.h"
#include "mirror.h"

namespace qvbridge {

struct CSessionEvents {
    // Devices came, went or changed their controls or items (the readable tree must be laid out again).
    std::function<void()> structure;
    // A control's value or display text changed.
    std::function<void(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number)> value;
    // A learning announcement: the device's input and control touched on the host.
    std::function<void(std::int32_t dev, std::int32_t in, std::int32_t number)> learn;
    // The host refused the token, or takes none: the reason, for the user.
    std::function<void(const std::string& why)> refused;
};

struct CSessionSettings {
    CLinkSettings link;
    std::optional<std::string> token;        // the endpoint's shared token
    std::chrono::milliseconds probe{2000};   // how often the device list is checked (and the host seen)
    std::chrono::milliseconds renew{20000};  // subscription renewal, within the 60 s lease
    // A host that stops answering while its port is still open (stalled, not gone) is shown stale and its
    // tree is kept this long after its last answer; one whose port is refused is removed at once.
    std::chrono::milliseconds staleFor{30000};
    std::size_t maxItems = 1024;  // items read per selector
    // A host that sends no push counts gets its values read again in turn, this many a second, so that a
    // lost push is mended all the same.
    std::size_t sweepPerSecond = 256;
};

struct CSessionStats {
    std::uint64_t pushes = 0;                         // pushes received since the subscription began
    std::uint64_t gaps = 0;                           // push counts that showed a loss
    std::uint64_t rereads = 0;                        // whole re-reads (the host came back)
    std::uint64_t requests = 0;                       // requests made
    std::uint64_t datagramsIn = 0, datagramsOut = 0;  // from the host and to it (a bundle counts once)
};

class CHostSession {
  public:
    CHostSession(boost::asio::io_context& io, const CPNS::Osc::CNetAddress& host, CSessionSettings settings,
                 CSessionEvents events);
    ~CHostSession();
    CHostSession(const CHostSession&) = delete;
    CHostSession& operator=(const CHostSession&) = delete;

    bool Start(std::string& error);
    // Says goodbye to the host (no reply) and stops.
    void Stop();

    CMirror& Mirror() { return m_mirror; }
    const CMirror& Mirror() const { return m_mirror; }
    // True while no read is under way and every device is complete.
    bool Settled() const;
    // Devices or values are being read.
    bool Reading() const { return m_readingDevices || !m_pending.empty(); }
    // The host's first device list is on its way, or part of the tree it listed is still to be read: a save
    // would take half a tree for a whole one. The list asked again meanwhile (the probe) does not count: the
    // last one stands until it answers.
    bool TreeUnread() const {
        if (!m_online) {
            return m_readingDevices && !m_everOnline;
        }
        return !m_pending.empty() || m_mirror.Read([](const CMirrorState& s) {
            return std::any_of(s.devices.begin(), s.devices.end(),
                               [](const CMirrorDevice& d) { return !d.complete; });
        });
    }
    CSessionStats Stats() const {
        CSessionStats stats = m_stats;
        stats.datagramsIn = m_link.DatagramsIn();
        stats.datagramsOut = m_link.DatagramsOut();
        return stats;
    }
    const CPNS::Osc::CNetAddress& Host() const { return m_link.Host(); }
    boost::asio::ip::udp::endpoint LinkLocal() const { return m_link.Local(); }

    // Changes, sent as they are: the host answers with its refresh (the echo). `bundled`: with the loop
    // turn's other messages, in a few datagrams (a snapshot's thousands of sets).
    void SetModifier(std::int32_t dev, std::int32_t in, std::int32_t number, std::int32_t value,
                     bool relative, bool bundled = false);
    void SetSelector(std::int32_t dev, std::int32_t in, std::int32_t number, std::int32_t item,
                     bool bundled = false);
    void SetText(std::int32_t dev, std::int32_t in, std::int32_t number, const std::string& text,
                 bool bundled = false);
    void Signal(std::int32_t signal, std::int32_t value);

  private:
    // The reply that ends a request: its address is enough, the forms of one reply share it.
    static CHostLink::IsLast EndsWith(CPNS::Osc::MessageId last);
    // A request about device dev (0: about the host as a whole), queued by Priority(dev).
    void Request(CHostLink::Build build, CHostLink::IsLast isLast, CHostLink::Done done,
                 std::int32_t dev = 0);
    // The host first, then the engine and the tracks, then the plug-ins, each in the host's order: what a
    // page shows first is read first, and a track's plug-ins come whole one after the other.
    std::uint64_t Priority(std::int32_t dev) const;
    void Subscribe();
    void ReadDevices();
    void ReadInputs(std::int32_t dev);
    void Explore(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t mode, std::int32_t from);
    // The values of an input's controls, once they are all known, in one request.
    void Query(std::int32_t dev, std::int32_t in);
    void ReadValue(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number);
    void ReadItems(std::int32_t dev, std::int32_t in, std::int32_t number, std::int32_t maxItem);
    void ReadItem(std::int32_t dev, std::int32_t in, std::int32_t number, std::int32_t item);
    void RereadControl(std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number);
    void RereadValues();
    void OnPush(CMessage&& push);
    void OnRefresh(const CMessage& push);
    void RemoveDevice(std::int32_t dev);
    void Offline();
    void SetStale(bool stale);
    void Probe();
    void Sweep();
    void Renew();
    // A device's outstanding reads: when the last ends it is complete.
    void Begin(std::int32_t dev);
    void End(std::int32_t dev, std::uint64_t epoch);
    bool Current(std::int32_t dev, std::uint64_t epoch) const;
    void Changed();

    boost::asio::io_context& m_io;
    CSessionSettings m_settings;
    CSessionEvents m_events;
    CMirror m_mirror;
    CHostLink m_link;
    boost::asio::steady_timer m_probeTimer;
    boost::asio::steady_timer m_renewTimer;
    boost::asio::steady_timer m_sweepTimer;
    std::size_t m_sweepNext = 0;  // where the sweep goes on
    bool m_countsSeen = false;    // the host sends push counts
    CSessionStats m_stats;
    bool m_running = false;
    bool m_online = false;
    bool m_everOnline = false;
    bool m_readingDevices = false;
    int m_deviceFailures = 0;                            // device lists in a row that found no host
    std::chrono::steady_clock::time_point m_lastAnswer;  // of the last device list that came
    std::map<std::int32_t, CMirrorDevice> m_partial;     // devices of lists that came incomplete
    std::int32_t m_partialGeneration = -1;
    bool m_devicesAgain = false;   // a declaration came while the list was being read
    std::int32_t m_pushCount = 0;  // the last count the host said it sent
    std::uint64_t m_nextEpoch = 1;
    // Per device being read: the epoch that its reads carry and how many are outstanding.
    struct CPending {
        std::uint64_t epoch = 0;
        int outstanding = 0;
    };
    std::unordered_map<std::int32_t, CPending> m_pending;
    std::unordered_map<std::int32_t, std::uint64_t> m_epochs;  // every known device's epoch
    std::unordered_map<std::int64_t, int> m_chains;  // per input being explored: kinds still under way
    int m_queries = 0;                               // queries in flight
    bool m_rebase = false;                           // the next push count starts the count again
    // Values to read again in turn, as for a host without counts: a count started again cannot show
    // what was lost while queries were under way.
    std::size_t m_sweepOwed = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qvbridge
