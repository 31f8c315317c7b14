// TCP connections of the HTTP port, counted: at most so many at once and so many from one address beyond
// loopback; when a new one would pass a limit, the connection that has waited longest for a request (an idle
// keep-alive, or one that never sent anything) is closed to make room, so that idle connections cannot lock
// anyone out. A connection that is answering, or a WebSocket, is never closed for another. The HTTP
// connections and the WebSocket clients are counted apart, each against limits of their own.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

namespace qvbridge {

class CConnection {
  public:
    virtual ~CConnection() = default;
    // Closes the socket; the connection's own handlers then end it.
    virtual void Close() = 0;

    // Waiting for a request since `since` (true), or busy with one, or a WebSocket (false).
    void Idle(bool idle) {
        m_idle = idle;
        m_since = std::chrono::steady_clock::now();
    }

  private:
    friend class CConnections;
    boost::asio::ip::address m_peer;
    bool m_idle = true;
    std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
};

class CConnections {
  public:
    CConnections(std::size_t limit, std::size_t perAddress) : m_limit(limit), m_perAddress(perAddress) {}

    enum class Verdict { Admitted, Full, AddressFull };
    // Counts a new connection from `peer` (waiting for a request when `idle`, else busy for good), closing
    // idle ones to make room; Full or AddressFull when there is none to close (the caller closes the new one).
    Verdict Admit(const std::shared_ptr<CConnection>& connection, const boost::asio::ip::address& peer,
                  bool idle = true);
    // Whether a busy connection from `peer` would be admitted now (nothing is closed to see).
    Verdict Room(const boost::asio::ip::address& peer);
    void CloseAll();
    std::size_t Size();
    std::size_t Limit() const { return m_limit; }
    std::size_t PerAddress() const { return m_perAddress; }

  private:
    void Prune();
    std::size_t HeldBy(const boost::asio::ip::address& peer) const;
    // Closes the connection idle the longest (of `peer` only, when given); false when none is idle.
    bool CloseIdlest(const boost::asio::ip::address* peer);

    std::size_t m_limit, m_perAddress;
    std::list<std::weak_ptr<CConnection>> m_open;
};

}  // namespace qvbridge
