/*
 * Keeps a list of weak references to open connections and decides whether one more fits. Expired
 * entries are pruned before a count is compared with its limit, and Admit may then close the
 * connection idle the longest to make room. The list does not own the connections, so one drops
 * out of the count once its last owner lets go.
 */
#include "connections.h"

#include "access.h"

namespace qvbridge {

void CConnections::Prune() {
    m_open.remove_if([](const std::weak_ptr<CConnection>& w) { return w.expired(); });
}

std::size_t CConnections::Size() {
    Prune();
    return m_open.size();
}

bool CConnections::CloseIdlest(const boost::asio::ip::address* peer) {
    std::shared_ptr<CConnection> idlest;
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
        std::shared_ptr<CConnection> c = it->lock();
        if (c && c->m_idle && (peer == nullptr || c->m_peer == *peer) &&
            (!idlest || c->m_since < idlest->m_since)) {
            idlest = c;
        }
    }
    if (!idlest) {
        return false;
    }
    // No longer counted from here, though its handlers end it a little later.
    m_open.remove_if([&](const std::weak_ptr<CConnection>& w) { return w.lock() == idlest; });
    idlest->Close();
    return true;
}

std::size_t CConnections::HeldBy(const boost::asio::ip::address& peer) const {
    std::size_t mine = 0;
    for (const auto& w : m_open) {
        auto c = w.lock();
        mine += c && c->m_peer == peer ? 1 : 0;
    }
    return mine;
}

CConnections::Verdict CConnections::Room(const boost::asio::ip::address& peer) {
    Prune();
    // Loopback peers skip this limit but still count towards the total.
    if (!IsLoopback(peer) && HeldBy(peer) >= m_perAddress) {
        return Verdict::AddressFull;
    }
    return m_open.size() >= m_limit ? Verdict::Full : Verdict::Admitted;
}

CConnections::Verdict CConnections::Admit(const std::shared_ptr<CConnection>& connection,
                                          const boost::asio::ip::address& peer, bool idle) {
    Prune();
    // The peer's own limit comes first: closing one of its idle connections also frees a place in
    // the total, so another address need not lose one.
    if (!IsLoopback(peer) && HeldBy(peer) >= m_perAddress && !CloseIdlest(&peer)) {
        return Verdict::AddressFull;
    }
    if (m_open.size() >= m_limit && !CloseIdlest(nullptr)) {
        return Verdict::Full;
    }
    connection->m_peer = peer;
    connection->Idle(idle);
    m_open.push_back(connection);
    return Verdict::Admitted;
}

void CConnections::CloseAll() {
    std::list<std::weak_ptr<CConnection>> open;
    // Emptied before closing, so a Close that leads back here does not change the list being
    // walked.
    open.swap(m_open);
    for (auto& w : open) {
        if (auto c = w.lock()) {
            c->Close();
        }
    }
}

}  // namespace qvbridge
