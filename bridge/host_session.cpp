/*
 * Keeps a mirror of one host's devices in step with the host over a CHostLink. Start opens the
 * link, asks for the subscription and the device list, and sets going three timers that rearm
 * themselves until Stop: one renews the subscription, one reads the device list again as a probe,
 * one reads known values again. Requests pass through Request, which orders them by the device's
 * place in the mirror. The reads of a device are counted in m_pending under an epoch, and when the
 * last one ends the device is marked complete and the structure event is raised.
 */
#include "host_session.h"

#include <algorithm>
#include <iostream>
#include <utility>

namespace qvbridge {

namespace asio = boost::asio;
using CPNS::Osc::COscWriter;
using CPNS::Osc::Encode;
using CPNS::Osc::Entry;
using CPNS::Osc::MessageId;
namespace F = CPNS::Osc::Field;

// An error or an unanswered notice ends a request in the link without asking this predicate.
CHostLink::IsLast CHostSession::EndsWith(MessageId last) {
    return [last](const CMessage& m) { return m.HasAddress(last); };
}

// The link takes its settings from m_settings, since the parameter has been moved from by then;
// that needs m_settings declared before m_link.
CHostSession::CHostSession(asio::io_context& io, const CPNS::Osc::CNetAddress& host,
                           CSessionSettings settings, CSessionEvents events)
    : m_io(io),
      m_settings(std::move(settings)),
      m_events(std::move(events)),
      m_link(io, host, m_settings.link, [this](CMessage&& m) { OnPush(std::move(m)); }),
      m_probeTimer(io),
      m_renewTimer(io),
      m_sweepTimer(io) {
    // The token has to be in place before Open, which begins the hello only when there is one.
    if (m_settings.token) {
        m_link.UseToken(
            *m_settings.token,
            [this](const std::string& why) {
                if (m_events.refused) {
                    m_events.refused(why);
                }
            },
            [this] { Subscribe(); });  // a new session is a new peer: its subscription starts again
    }
}

CHostSession::~CHostSession() {
    *m_alive = false;
}

// When the link does not open, m_running stays false and Stop does nothing. With a token, the
// requests made here wait in the link's queue until the session stands; the link calls the renewed
// handler only from the second session on, so this Subscribe serves the first.
bool CHostSession::Start(std::string& error) {
    if (!m_link.Open(error)) {
        return false;
    }
    m_running = true;
    Subscribe();
    ReadDevices();
    Renew();
    Probe();
    Sweep();
    return true;
}

void CHostSession::Stop() {
    if (!m_running) {
        return;
    }
    // Cleared first because cancelling cannot recall a timer handler that is already due to run
    // without an error; such a handler sees the flag and does not rearm.
    m_running = false;
    // Has to go before Close, as the link drops whatever is sent once it is closed.
    m_link.Send(Encode(MessageId::Bye, {}));
    m_probeTimer.cancel();
    m_renewTimer.cancel();
    m_sweepTimer.cancel();
    m_link.Close();
}

// An online host with no devices counts as settled, since all_of holds for an empty list.
bool CHostSession::Settled() const {
    if (!m_online || m_readingDevices || !m_pending.empty() || m_link.Busy() != 0) {
        return false;
    }
    return m_mirror.Read([](const CMirrorState& s) {
        return std::all_of(s.devices.begin(), s.devices.end(),
                           [](const CMirrorDevice& d) { return d.complete; });
    });
}

// The priority is worked out once, when the request is made, and stays with it through its
// repeats.
void CHostSession::Request(CHostLink::Build build, CHostLink::IsLast isLast, CHostLink::Done done,
                           std::int32_t dev) {
    ++m_stats.requests;
    std::weak_ptr<bool> alive = m_alive;
    m_link.Request(
        std::move(build), std::move(isLast),
        [alive, done = std::move(done)](CLinkResult&& r) {
            if (!alive.expired()) {
                done(std::move(r));
            }
        },
        Priority(dev));
}

// Lower goes first: 0 for requests about no device, 1 for a device not in the mirror, then by
// depth and list position. A top-level device at index 3 gets 1 + 0 + 3 = 4; a child of a
// top-level device at index 5 gets 1 + 2^32 + 5, behind the top-level ones. Anything deeper, or
// whose parent is not found, has depth 2.
std::uint64_t CHostSession::Priority(std::int32_t dev) const {
    if (dev == 0) {
        return 0;
    }
    return m_mirror.Read([&](const CMirrorState& s) -> std::uint64_t {
        auto it = s.index.find(dev);
        if (it == s.index.end()) {
            return 1;
        }
        const CMirrorDevice& d = s.devices[it->second];
        const CMirrorDevice* parent = s.Find(d.parent);
        std::uint64_t depth = d.parent == 0 ? 0 : parent != nullptr && parent->parent == 0 ? 1 : 2;
        return 1 + (depth << 32) + it->second;
    });
}

// The result is ignored: a subscription that failed is asked for again at the next renewal.
void CHostSession::Subscribe() {
    Request([](std::int32_t tag) { return Encode(MessageId::Subscribe, {tag}); },
            EndsWith(MessageId::Subscribed), [](CLinkResult&&) {});
}

void CHostSession::Renew() {
    std::weak_ptr<bool> alive = m_alive;
    m_renewTimer.expires_after(m_settings.renew);
    m_renewTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired() || ec || !m_running) {
            return;
        }
        Subscribe();
        Renew();
    });
}

void CHostSession::Probe() {
    std::weak_ptr<bool> alive = m_alive;
    // The interval is chosen when the timer is armed, so a change of m_online takes effect only
    // after the current wait.
    m_probeTimer.expires_after(m_online ? m_settings.probe : std::chrono::milliseconds(500));
    m_probeTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired() || ec || !m_running) {
            return;
        }
        // The device list is the probe: it shows a host that went away or came back, and declarations
        // whose push was lost.
        if (!m_readingDevices) {
            ReadDevices();
        }
        Probe();
    });
}

void CHostSession::Sweep() {
    std::weak_ptr<bool> alive = m_alive;
    m_sweepTimer.expires_after(std::chrono::seconds(1));
    m_sweepTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired() || ec || !m_running) {
            return;
        }
        // Runs only when nothing else is being read, so that the sweep does not compete with the
        // first reading of devices.
        if ((!m_countsSeen || m_sweepOwed > 0) && m_online && m_pending.empty() && m_link.Busy() == 0) {
            struct CKey {
                std::int32_t dev, in, kind, number;
            };
            std::vector<CKey> all;
            m_mirror.Read([&](const CMirrorState& s) {
                for (const CMirrorDevice& d : s.devices) {
                    for (const CMirrorInput& i : d.inputs) {
                        for (const CMirrorControl& c : i.controls) {
                            if (d.complete && c.hasValue) {
                                all.push_back({d.dev, i.number, c.kind, c.number});
                            }
                        }
                    }
                }
                return 0;
            });
            for (std::size_t k = 0; k < m_settings.sweepPerSecond && k < all.size(); ++k) {
                // m_sweepNext is a position in a list rebuilt on each pass. With 10 values, 4 a
                // second and a start at 8, this reads 8, 9, 0 and 1, and the next pass starts at
                // 2.
                const CKey& key = all[(m_sweepNext + k) % all.size()];
                // The entry must carry the device's epoch before its reads are counted, or End
                // would not match it. An entry made earlier in this pass keeps its count.
                m_pending.try_emplace(key.dev, CPending{m_epochs[key.dev], 0});
                ReadValue(key.dev, key.in, key.kind, key.number);
            }
            m_sweepNext = all.empty() ? 0 : (m_sweepNext + m_settings.sweepPerSecond) % all.size();
            // The min keeps the unsigned count from wrapping: 3 owed at 10 a second leaves 0. The
            // max lets the debt run out even when sweepPerSecond is 0.
            m_sweepOwed -= std::min(m_sweepOwed, std::max<std::size_t>(m_settings.sweepPerSecond, 1));
        }
        Sweep();
    });
}

void CHostSession::Changed() {
    if (m_events.structure) {
        m_events.structure();
    }
}

void CHostSession::SetStale(bool stale) {
    // exchange returns the old flag, so the log line and the event come once per change, not at
    // each call.
    if (m_mirror.Apply([&](CMirrorState& s) { return std::exchange(s.stale, stale) != stale; })) {
        std::cerr << "bridge: host " << m_link.Host().ToString()
                  << (stale ? " does not answer; shown stale until it does\n" : " answers again\n");
        Changed();
    }
}

void CHostSession::Offline() {
    if (!m_online) {
        return;
    }
    m_online = false;
    std::cerr << "bridge: host " << m_link.Host().ToString() << " does not answer ("
              << (m_link.PortRefused()
                      ? "its port is refused"
                      : "silent for " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - m_lastAnswer)
                                               .count()) +
                            " s")
              << "); waiting for it\n";
    // The link runs the failed requests' done callbacks only after this function has returned. By
    // then the epochs are cleared, so Current is false for them and End finds no entry.
    m_link.FailAll();
    m_pending.clear();
    m_epochs.clear();
    m_chains.clear();
    m_mirror.Apply([](CMirrorState& s) {
        s.devices.clear();
        s.index.clear();
        s.online = false;
        s.stale = false;
        s.generation = 0;
    });
    Changed();
}

bool CHostSession::Current(std::int32_t dev, std::uint64_t epoch) const {
    auto it = m_epochs.find(dev);
    return it != m_epochs.end() && it->second == epoch;
}

void CHostSession::Begin(std::int32_t dev) {
    ++m_pending[dev].outstanding;
}

// Takes back one Begin. A read from an earlier epoch is ignored, so a late result cannot lower the
// count of a newer reading. With two reads outstanding, the first End leaves 1 and returns; the
// second reaches 0 and completes the device.
void CHostSession::End(std::int32_t dev, std::uint64_t epoch) {
    auto it = m_pending.find(dev);
    if (it == m_pending.end() || it->second.epoch != epoch) {
        return;
    }
    if (--it->second.outstanding > 0) {
        return;
    }
    // Erased before Changed, so that a listener asking Settled no longer finds this device
    // pending.
    m_pending.erase(it);
    bool completed = m_mirror.Apply([dev](CMirrorState& s) {
        CMirrorDevice* d = s.Find(dev);
        if (d == nullptr || d->complete) {
            return false;  // values read again, or a control's items: the values went out on their own
        }
        for (CMirrorInput& in : d->inputs) {
            in.Reindex();
        }
        d->complete = true;
        return true;
    });
    if (completed) {
        Changed();
    }
}

// Carries no tag and gets no reply, so a lost one is not repeated here. Unbundled, it leaves at
// once, but the link first flushes what was posted before, which keeps the order of mixed calls.
void CHostSession::SetModifier(std::int32_t dev, std::int32_t in, std::int32_t number, std::int32_t value,
                               bool relative, bool bundled) {
    auto datagram = Encode(MessageId::Modifier, {dev, in, number, 0, value, relative ? 1 : 0});
    bundled ? m_link.Post(std::move(datagram)) : m_link.Send(datagram);
}

void CHostSession::SetSelector(std::int32_t dev, std::int32_t in, std::int32_t number, std::int32_t item,
                               bool bundled) {
    auto datagram = Encode(MessageId::Selector, {dev, in, number, 0, item});
    bundled ? m_link.Post(std::move(datagram)) : m_link.Send(datagram);
}

void CHostSession::SetText(std::int32_t dev, std::int32_t in, std::int32_t number, const std::string& text,
                           bool bundled) {
    auto datagram =
        COscWriter(Entry(MessageId::Text).address).Int(dev).Int(in).Int(number).Int(0).String(text).Finish();
    bundled ? m_link.Post(std::move(datagram)) : m_link.Send(datagram);
}

void CHostSession::Signal(std::int32_t signal, std::int32_t value) {
    m_link.Send(Encode(MessageId::Signal, {signal, value}));
}

}  // namespace qvbridge
