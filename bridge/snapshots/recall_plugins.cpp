// A recall's plug-in chain step: each track's chain read from the tree, the plan that makes it the
// snapshot's, the unloads sent until the plug-ins are gone, then the loads one at a time, each waited for
// until its plug-in comes.
#include <string>

#include "bridge.h"
#include "recall.h"
#include "recall_note.h"

namespace qvbridge {

namespace {

// Sends of one load, at most: again only when nothing came for long (a plug-in loaded twice is worse).
constexpr int kLoadSends = 3;

}  // namespace

std::set<std::int32_t> CRecall::DevicesUnder(std::size_t chain) const {
    const CChainLink& link = m_chainLinks[chain];
    return m_bridge.View().mirrors[link.host]->Read([&](const CMirrorState& s) {
        std::set<std::int32_t> out;
        for (const CMirrorDevice& d : s.devices) {
            if (d.parent == link.track) {
                out.insert(d.dev);
            }
        }
        return out;
    });
}

std::int32_t CRecall::Arrived(std::size_t chain, const std::set<std::int32_t>& before, std::string& title,
                              int& position, bool& coming) const {
    const CChainLink& link = m_chainLinks[chain];
    return m_bridge.View().mirrors[link.host]->Read([&](const CMirrorState& s) {
        for (const CMirrorDevice& d : s.devices) {
            if (d.parent == link.track && !before.contains(d.dev)) {
                if (!d.complete) {
                    coming = true;  // being read
                    continue;
                }
                title = CLoadLinks::TitleOf(d);
                position = (d.sub & 0xFF) - 1;
                return d.dev;
            }
        }
        return std::int32_t{0};
    });
}

void CRecall::ReadChains() {
    const CAddressSpace& space = m_bridge.Space();
    const std::string& subtree = m_snapshot.subtree;
    auto under = [](const std::string& address, const std::string& top) {
        return top == "/" || address == top || (address.starts_with(top) && address[top.size()] == '/');
    };
    auto controlOf = [&](const CNode& n) -> CControlKey {
        return {n.host, n.dev, n.in, n.controlKind, n.number};
    };
    std::vector<const CNode*> todo{space.Find("/")};
    while (!todo.empty()) {
        const CNode* node = todo.back();
        todo.pop_back();
        if (node == nullptr || node->address == kBridgeNode) {
            continue;
        }
        if (node->role != "track") {
            if (node->role != "plugin") {
                for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
                    todo.push_back(space.Find(*it));
                }
            }
            continue;
        }
        // A track in the snapshot whole, or the track of the plug-in (or of what under one) it holds.
        const bool whole = under(node->address, subtree);
        if (!whole && !under(subtree, node->address)) {
            continue;
        }
        qvsnap::CChainNow chain;
        CChainLink link;
        chain.track = node->address;
        chain.whole = whole;
        link.host = node->host;
        link.track = node->dev;
        for (const std::string& address : node->children) {
            const CNode* child = space.Find(address);
            if (child == nullptr) {
                continue;
            }
            if (child->kind == CNode::Kind::Control && child->sub == Sub::Own && child->role == "load") {
                chain.canLoad = true;
                link.load = controlOf(*child);
                chain.items = m_bridge.View().mirrors[child->host]->Read([&](const CMirrorState& s) {
                    std::vector<std::string> items;
                    if (const CMirrorControl* c =
                            s.Find(child->dev, child->in, child->controlKind, child->number)) {
                        for (const auto& item : c->items) {
                            items.push_back(item.value_or(""));
                        }
                    }
                    return items;
                });
                continue;
            }
            if (child->role != "plugin") {
                continue;
            }
            qvsnap::CChainNow::CPlaced placed;
            placed.title = child->description;
            placed.path = child->address;
            placed.position = m_bridge.View().mirrors[child->host]->Read([&](const CMirrorState& s) {
                const CMirrorDevice* d = s.Find(child->dev);
                return d != nullptr ? (d->sub & 0xFF) - 1 : -1;
            });
            CControlKey unload{};
            for (const std::string& inner : child->children) {
                const CNode* c = space.Find(inner);
                if (c != nullptr && c->kind == CNode::Kind::Control && c->sub == Sub::Own &&
                    c->role == "unload") {
                    placed.canUnload = true;
                    unload = controlOf(*c);
                }
            }
            chain.plugIns.push_back(std::move(placed));
            link.devs.push_back(child->dev);
            link.unload.push_back(unload);
        }
        m_chains.push_back(std::move(chain));
        m_chainLinks.push_back(std::move(link));
    }
}

bool CRecall::StepPlugIns(Clock::time_point now) {
    if (m_plugInStage == PlugIns::Before) {
        ReadChains();
        m_plan = qvsnap::PlanPlugIns(m_snapshot.plugIns, m_chains);
        for (const std::string& why : m_plan.cannot) {
            Note(m_couldNot, why);
        }
        for (const auto& u : m_plan.unloads) {
            m_unloading.push_back({u.chain, u.placed, 0, {}, false});
        }
        m_plugInStage = PlugIns::Unloading;
    }
    if (m_plugInStage == PlugIns::Unloading) {
        bool waiting = false;
        for (CUnloading& u : m_unloading) {
            if (u.done) {
                continue;
            }
            const CChainLink& link = m_chainLinks[u.chain];
            const qvsnap::CChainNow::CPlaced& placed = m_chains[u.chain].plugIns[u.placed];
            const std::int32_t dev = link.devs[u.placed];
            bool gone = m_bridge.View().mirrors[link.host]->Read([&](const CMirrorState& s) {
                const CMirrorDevice* d = s.Find(dev);
                return d == nullptr || (d->complete && CLoadLinks::TitleOf(*d) != placed.title);
            });
            if (gone && u.attempts > 0) {
                u.done = true;
                Note(m_unloaded, placed.path);
                continue;
            }
            if (u.attempts == 0 || now - u.sentAt >= m_settings.resend) {
                if (u.attempts >= m_settings.attempts) {
                    u.done = true;
                    Note(m_couldNot, placed.path + ": not unloaded: the host did not unload it");
                    continue;
                }
                // An unload is a trigger: sent again, it finds the plug-in gone or unloads it.
                const auto& [host, d, in, kind, number] = link.unload[u.placed];
                m_bridge.Hosts()[host]->SetSelector(d, in, number, 0);
                ++m_sends;
                ++u.attempts;
                u.sentAt = now;
                m_plugInsSent = true;
            }
            waiting = true;
        }
        if (waiting) {
            return false;
        }
        m_plugInStage = PlugIns::Loading;
        if (m_plugInsSent && !m_plan.loads.empty()) {
            // The places are free once the tree says so: the next turn looks again before it loads.
            return false;
        }
    }
    if (m_plugInStage == PlugIns::Loading) {
        if (m_loading) {
            const qvsnap::CPlugInPlan::CLoad& load = m_plan.loads[m_loading->load];
            const qvsnap::CSavedPlugIn& saved = m_snapshot.plugIns[load.saved];
            std::string title;
            int position = -1;
            bool coming = false;
            std::int32_t dev = Arrived(load.chain, m_loading->before, title, position, coming);
            if (dev != 0) {
                const CChainLink& link = m_chainLinks[load.chain];
                m_links.Adopt(link.host, dev, title, saved.load);
                std::string said = saved.path;
                if (title != saved.title) {
                    said += ": came as \"" + title + "\"";
                } else if (position != load.position) {
                    said += ": at position " + std::to_string(position);
                }
                Note(m_loaded, said);
                m_loading.reset();
            } else if (!coming && now - m_loading->sentAt >= m_settings.plugIns && m_bridge.Settled()) {
                // Nothing came, though the bridge looks at the host's device list every 2 s: the load was
                // lost on the way (sent again) or the host did not load it. A load that came late would load
                // the plug-in twice, so it goes again only this late, and at most `kLoadSends` times.
                if (m_loading->sends >= kLoadSends) {
                    Note(m_couldNot,
                         saved.path + ": not loaded: the host loaded nothing for \"" + saved.load + "\"");
                    m_loading.reset();
                } else {
                    const auto& [host, d, in, kind, number] = m_chainLinks[load.chain].load;
                    m_bridge.Hosts()[host]->SetSelector(d, in, number, load.item);
                    ++m_sends;
                    ++m_loading->sends;
                    m_loading->sentAt = now;
                    return false;
                }
            } else {
                return false;
            }
        }
        if (m_nextLoad < m_plan.loads.size()) {
            const qvsnap::CPlugInPlan::CLoad& load = m_plan.loads[m_nextLoad];
            const CChainLink& link = m_chainLinks[load.chain];
            CLoading loading;
            loading.load = m_nextLoad++;
            loading.before = DevicesUnder(load.chain);
            loading.sentAt = now;
            loading.sends = 1;
            const auto& [host, d, in, kind, number] = link.load;
            m_bridge.Hosts()[host]->SetSelector(d, in, number, load.item);
            ++m_sends;
            m_plugInsSent = true;
            m_loading = std::move(loading);
            return false;
        }
        m_plugInStage = PlugIns::Done;
    }
    return true;
}

}  // namespace qvbridge
