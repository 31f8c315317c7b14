// Wrong guesses of the bridge's token, over HTTP and /bridge/hello alike, by source address.
//
// A source may guess again at once after its first wrong token; after the second it waits `backoffStart`,
// each further one doubling the wait up to `backoffMax`; while it waits, what it presents is not looked at.
// Across all sources at most `perSecond` wrong tokens are looked at (a bucket of one second's worth). An
// address that presented the right token within `provenMemory` is held by neither: it has a bucket of its
// own of the same size, which only wrong tokens from that address spend, so that guessing from elsewhere,
// or from behind the same router, never locks out a page or a controller that knows the token.
//
// Threads: the bridge's loop only.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>

namespace qvbridge {

struct CGuessLimits {
    std::chrono::milliseconds backoffStart{1000};
    std::chrono::milliseconds backoffMax{60000};
    std::chrono::seconds failureMemory{600};
    std::chrono::seconds provenMemory{3600};
    double perSecond = 10;
    std::size_t maxSources = 1024;  // of each table; the oldest entry makes room
};

class CGuessLimit {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Right, Wrong, Held };

    explicit CGuessLimit(CGuessLimits limits = {}) : m_limits(limits), m_shared{limits.perSecond, {}} {}

    // Looks at a token that `from` presented, unless it must wait: `matches` is called only then.
    Verdict Check(const boost::asio::ip::address& from, const std::function<bool()>& matches,
                  Clock::time_point now = Clock::now());
    // Whole seconds (at least 1) until a token from `from` is looked at again.
    long RetryAfter(const boost::asio::ip::address& from, Clock::time_point now = Clock::now()) const;

  private:
    struct CBucket {
        double budget;
        Clock::time_point time;
    };
    struct CSource {
        unsigned failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point nextLook;
    };
    struct CProven {
        Clock::time_point last;
        CBucket bucket;
    };

    bool Take(CBucket& bucket, Clock::time_point now) const;
    void Prune(Clock::time_point now);

    const CGuessLimits m_limits;
    CBucket m_shared;
    std::map<boost::asio::ip::address, CSource> m_sources;
    std::map<boost::asio::ip::address, CProven> m_proven;
    Clock::time_point m_pruned{};
};

}  // namespace qvbridge
