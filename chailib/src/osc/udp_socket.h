// The transport's UDP socket: the few system calls it needs, behind one class so that another platform
// supplies its own implementation (posix/ here).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "chai/wire/address.h"

namespace CPNS::Osc {

class CUdpSocket {
  public:
    // Binds a socket to the address (port 0 picks a free one). Null with the reason on failure.
    static std::unique_ptr<CUdpSocket> Open(const CNetAddress& bind, std::string& error);
    ~CUdpSocket();
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    // The address it is bound to, the port picked when 0 was asked for.
    const CNetAddress& LocalAddress() const { return m_local; }

    // Waits for one datagram; its size, or -1 once Wake was called. Transient faults are retried inside.
    long Receive(std::uint8_t* buffer, std::size_t capacity, CNetAddress& from);
    // Sends one datagram without waiting; false when the system dropped it.
    bool Send(std::span<const std::uint8_t> datagram, const CNetAddress& to);
    // Sends one datagram to each destination without waiting, in as few system calls as the platform
    // allows; how many the system took.
    std::size_t SendBatch(std::span<const CNetAddress> to, std::span<const std::uint8_t> datagram);
    // Makes a Receive in progress, and every later one, return -1.
    void Wake();

  private:
    CUdpSocket(std::intptr_t handle, const CNetAddress& local) : m_handle(handle), m_local(local) {}

    std::intptr_t m_handle;
    CNetAddress m_local;
    std::atomic<bool> m_woken{false};
};

}  // namespace CPNS::Osc
