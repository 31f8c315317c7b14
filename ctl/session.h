// One run of a command against the host: the link, its explorer and the subscription.
#pragma once

#include "link.h"
#include "options.h"
#include "tree.h"

namespace qvctl::cmd {

class CSession {
  public:
    explicit CSession(const COptions& o) : m_options(o), m_link(Settings(o)), m_explorer(m_link) {
        if (!o.token.empty()) {
            m_link.Authenticate(o.token);
        }
    }

    CLink& Link() { return m_link; }
    CExplorer& Explorer() { return m_explorer; }

    void Subscribe() {
        if (!m_subscribed) {
            m_link.CountPushesFromNow();  // the host counts a new subscription's pushes from 0
        }
        m_link.Exchange(
            [](std::int32_t tag) { return CPNS::Osc::Encode(CPNS::Osc::MessageId::Subscribe, {tag}); },
            [](const CReply& r) { return r.HasAddress(CPNS::Osc::MessageId::Subscribed); });
        m_subscribed = true;
    }
    // Best effort: the lease ends on its own when this is lost.
    void Unsubscribe() {
        m_subscribed = false;
        try {
            m_link.Send(CPNS::Osc::Encode(CPNS::Osc::MessageId::Unsubscribe, {0}));
        } catch (const CCtlError&) {
        }
    }

  private:
    static CLinkSettings Settings(const COptions& o) {
        CLinkSettings s;
        s.host = o.host;
        s.replyTimeout = o.replyTimeout;
        s.attempts = o.attempts;
        return s;
    }

    const COptions& m_options;
    CLink m_link;
    CExplorer m_explorer;
    bool m_subscribed = false;
};

}  // namespace qvctl::cmd
