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

bool CConnections::Admit(const std::shared_ptr<CConnection>& connection,
                         const boost::asio::ip::address& peer) {
    Prune();
    if (!IsLoopback(peer)) {
        std::size_t mine = 0;
        for (const auto& w : m_open) {
            auto c = w.lock();
            mine += c && c->m_peer == peer ? 1 : 0;
        }
        if (mine >= m_perAddress && !CloseIdlest(&peer)) {
            return false;
        }
    }
    if (m_open.size() >= m_limit && !CloseIdlest(nullptr)) {
        return false;
    }
    connection->m_peer = peer;
    connection->Idle(true);
    m_open.push_back(connection);
    return true;
}

void CConnections::Transfer(const CConnection* from, const std::shared_ptr<CConnection>& to) {
    to->Idle(false);
    for (auto& w : m_open) {
        if (auto c = w.lock(); c.get() == from) {
            to->m_peer = c->m_peer;
            w = to;
            return;
        }
    }
    m_open.push_back(to);
}

void CConnections::CloseAll() {
    std::list<std::weak_ptr<CConnection>> open;
    open.swap(m_open);
    for (auto& w : open) {
        if (auto c = w.lock()) {
            c->Close();
        }
    }
}

}  // namespace qvbridge
