// A bounded table of UDP endpoints with a lease, in which every source (the peer that filled an entry) has a
// share: a source past its share pushes out its own oldest entry, and a full table gives way at the expense of
// the source that holds the most, so that one peer, however busy, cannot crowd the others out.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qvbridge {

class CSharedTable {
  public:
    using Clock = std::chrono::steady_clock;
    using Endpoint = boost::asio::ip::udp::endpoint;

    CSharedTable(std::size_t limit, std::size_t perSource, Clock::duration lease)
        : m_limit(limit), m_perSource(perSource), m_lease(lease) {}

    // Adds or renews `entry` on behalf of `source` (a key of the caller's: an address, an endpoint).
    void Touch(const Endpoint& entry, const std::string& source, Clock::time_point now = Clock::now());
    void Erase(const Endpoint& entry) { m_entries.erase(entry); }
    bool Contains(const Endpoint& entry, Clock::time_point now = Clock::now()) const;
    // The entries whose lease runs, the lapsed ones dropped.
    std::vector<Endpoint> Live(Clock::time_point now = Clock::now());
    std::size_t Size() const { return m_entries.size(); }
    std::size_t Held(const std::string& source) const;

  private:
    struct CEntry {
        std::string source;
        Clock::time_point last;
    };
    void Expire(Clock::time_point now);
    // The oldest entry of `source`, or of the source holding the most when `source` is empty.
    std::map<Endpoint, CEntry>::iterator Oldest(const std::string& source);

    std::size_t m_limit, m_perSource;
    Clock::duration m_lease;
    std::map<Endpoint, CEntry> m_entries;
};

}  // namespace qvbridge
