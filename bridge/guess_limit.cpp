/*
 * Limits how often a token may be checked, with a budget per second and a growing wait for an
 * address that keeps failing. Check decides whether to look before it compares, so a held attempt
 * learns nothing about its token. An address that gave the right token gets a budget of its own,
 * apart from the shared one that unproven addresses draw on.
 */
#include "guess_limit.h"

#include <algorithm>

namespace qvbridge {

namespace {

template <typename Map, typename Older>
void MakeRoom(Map& map, std::size_t limit, Older older) {
    if (map.size() >= limit) {
        map.erase(std::min_element(map.begin(), map.end(), older));
    }
}

}  // namespace

// Refills by elapsed time up to one second's worth, then takes 1. With a rate of 10 and 0.5 left,
// 100 ms later the budget is 1.5, and 0.5 remains after taking. A refusal keeps the fraction
// gained.
bool CGuessLimit::Take(CBucket& bucket, Clock::time_point now) const {
    const double rate = m_limits.perSecond;
    if (bucket.time != Clock::time_point{}) {
        bucket.budget =
            std::min(rate, bucket.budget + rate * std::chrono::duration<double>(now - bucket.time).count());
    }
    bucket.time = now;
    if (bucket.budget < 1) {
        return false;
    }
    bucket.budget -= 1;
    return true;
}

CGuessLimit::Verdict CGuessLimit::Check(const boost::asio::ip::address& from,
                                        const std::function<bool()>& matches, Clock::time_point now) {
    // Prune erases entries, so it must come before the lookups whose iterators are used below.
    Prune(now);
    auto proven = m_proven.find(from);
    auto source = m_sources.find(from);
    if (proven == m_proven.end() && source != m_sources.end() && now < source->second.nextLook) {
        return Verdict::Held;
    }
    CBucket& bucket = proven != m_proven.end() ? proven->second.bucket : m_shared;
    if (!Take(bucket, now)) {
        return Verdict::Held;
    }
    if (matches()) {
        bucket.budget = std::min(m_limits.perSecond, bucket.budget + 1);  // only wrong tokens spend it
        if (proven == m_proven.end()) {
            MakeRoom(m_proven, m_limits.maxSources,
                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            proven = m_proven.emplace(from, CProven{now, CBucket{m_limits.perSecond, now}}).first;
        }
        proven->second.last = now;
        m_sources.erase(from);
        return Verdict::Right;
    }
    if (proven == m_proven.end()) {
        if (source == m_sources.end()) {
            MakeRoom(m_sources, m_limits.maxSources, [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
            source = m_sources.emplace(from, CSource{}).first;
        }
        CSource& s = source->second;
        ++s.failures;
        s.lastFailure = now;
        auto wait = std::chrono::milliseconds(0);
        // The first failure costs no wait. With a backoffStart of 500 ms the second waits 500, the
        // third 1000 and the fourth 2000, up to backoffMax; the shift stops at 20 however many
        // failures follow.
        if (s.failures >= 2) {
            const auto doubled =
                std::chrono::milliseconds(m_limits.backoffStart.count() << std::min(s.failures - 2, 20u));
            wait = std::min(doubled, m_limits.backoffMax);
        }
        s.nextLook = now + wait;
    }
    return Verdict::Wrong;
}

long CGuessLimit::RetryAfter(const boost::asio::ip::address& from, Clock::time_point now) const {
    auto source = m_sources.find(from);
    if (source == m_sources.end() || now >= source->second.nextLook || m_proven.count(from) != 0) {
        return 1;
    }
    // Rounded up so that the wait is over by then: 1200 ms left gives 2 seconds.
    return std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(source->second.nextLook - now).count()));
}

void CGuessLimit::Prune(Clock::time_point now) {
    if (m_pruned != Clock::time_point{} && now - m_pruned < std::chrono::seconds(1)) {
        return;
    }
    m_pruned = now;
    // A source still waiting is kept even when its last failure is old enough to forget.
    std::erase_if(m_sources, [&](const auto& e) {
        return now >= e.second.nextLook && now - e.second.lastFailure >= m_limits.failureMemory;
    });
    std::erase_if(m_proven, [&](const auto& e) { return now - e.second.last >= m_limits.provenMemory; });
}

}  // namespace qvbridge
