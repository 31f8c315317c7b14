/*
 * Pairs each load sent to a track with the plug-in device that later appears there. Sent records
 * which devices the track already had, and OnTree, run on tree changes, looks for one that is not
 * among them and turns the waiting load into a link. Adopt adds a link directly, without a wait.
 * Of answers from the links alone and asks for the title again, so a reused device number does not
 * inherit an old item.
 */
#include "load_links.h"

#include <algorithm>

namespace qvbridge {

namespace {

constexpr std::int32_t kCaption = 0xFFFD;

std::set<std::int32_t> ChildrenOf(const CMirrorState& s, std::int32_t track) {
    std::set<std::int32_t> out;
    for (const CMirrorDevice& d : s.devices) {
        if (d.parent == track) {
            out.insert(d.dev);
        }
    }
    return out;
}

}  // namespace

std::string CLoadLinks::TitleOf(const CMirrorDevice& device) {
    if (device.inputs.empty()) {
        return {};
    }
    // The title is the name of this control, not its text value; without the control the title is
    // empty.
    const CMirrorControl* caption = device.inputs.front().Find(kText, kCaption);
    return caption != nullptr ? caption->name : std::string();
}

void CLoadLinks::Sent(const CMirror& mirror, std::size_t host, std::int32_t track, std::string item,
                      Clock::time_point now) {
    CPending p;
    p.host = host;
    p.track = track;
    p.item = std::move(item);
    // This must be read before the new plug-in shows in the mirror, or the plug-in would count as
    // old and never be matched to this load.
    p.before = mirror.Read([&](const CMirrorState& s) { return ChildrenOf(s, track); });
    p.until = now + kLoadWitnessed;
    m_pending.push_back(std::move(p));
}

void CLoadLinks::Adopt(std::size_t host, std::int32_t dev, std::string title, std::string item) {
    // An empty item means the link is not known, so a link already held for the device is left
    // alone.
    if (!item.empty()) {
        m_links[{host, dev}] = CLink{std::move(title), std::move(item)};
    }
}

void CLoadLinks::OnTree(const std::vector<const CMirror*>& mirrors, Clock::time_point now) {
    // Links of devices that went or changed title: a device number may be given again to another plug-in.
    for (auto it = m_links.begin(); it != m_links.end();) {
        const auto& [host, dev] = it->first;
        bool holds = host < mirrors.size() && mirrors[host]->Read([&](const CMirrorState& s) {
            const CMirrorDevice* d = s.Find(dev);
            // A device still being read keeps its link, since its title cannot be compared yet.
            return d != nullptr && (!d->complete || TitleOf(*d) == it->second.title);
        });
        it = holds ? std::next(it) : m_links.erase(it);
    }
    std::set<std::pair<std::size_t, std::int32_t>> taken;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->host >= mirrors.size() || now > it->until) {
            it = m_pending.erase(it);
            continue;
        }
        // The first plug-in, in the track's order, that came since the load went, read whole.
        std::int32_t found = 0;
        std::string title;
        bool waiting = false;
        mirrors[it->host]->Read([&](const CMirrorState& s) {
            for (const CMirrorDevice& d : s.devices) {
                // Say two loads wait on a track that held device 3, and devices 8 and 9 come in
                // that order: the first load takes 8, the second skips it as taken and gets 9.
                if (d.parent != it->track || it->before.contains(d.dev) ||
                    taken.contains({it->host, d.dev}) || m_links.contains({it->host, d.dev})) {
                    continue;
                }
                if (!d.complete) {
                    waiting = true;  // not read yet: its title is not known
                    return 0;
                }
                found = d.dev;
                title = TitleOf(d);
                return 0;
            }
            return 0;
        });
        // Zero stands for nothing found, so a device numbered 0 cannot be linked.
        if (found == 0) {
            if (waiting) {
                // This ends the whole pass, so later loads wait for the next call too, even those
                // for other tracks or hosts.
                return;  // in order: a later load's plug-in is not taken before this one's
            }
            // Nothing new has come under this track: the load stays until its time runs out, and
            // the later ones still get their turn.
            ++it;
            continue;
        }
        taken.insert({it->host, found});
        m_links[{it->host, found}] = CLink{std::move(title), std::move(it->item)};
        it = m_pending.erase(it);
    }
}

std::string CLoadLinks::Of(std::size_t host, std::int32_t dev, const std::string& title) const {
    auto it = m_links.find({host, dev});
    return it != m_links.end() && it->second.title == title ? it->second.item : std::string();
}

}  // namespace qvbridge
