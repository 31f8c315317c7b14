/*
 * Works out which plug-ins to unload and load so that the tracks' chains match a snapshot, without
 * touching a host. Saved plug-ins are first sorted by track and position; then each chain is
 * compared with what it should hold. Whatever cannot be done becomes a line of text in the plan
 * and does not stop the rest. Loads and unloads refer to the two input vectors by index, so these
 * must stay unchanged while the plan is used.
 */
#include "plugin_plan.h"

#include <algorithm>
#include <map>

namespace qvsnap {

// "/a/b/c" gives "/a/b"; "/a", and an address without a slash, give "/".
std::string ParentAddress(const std::string& address) {
    std::size_t slash = address.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : address.substr(0, slash);
}

CPlugInPlan PlanPlugIns(const std::vector<CSavedPlugIn>& saved, const std::vector<CChainNow>& chains) {
    CPlugInPlan plan;
    std::vector<std::map<int, std::size_t>> wanted(chains.size());  // position -> in `saved`, per chain
    for (std::size_t k = 0; k < saved.size(); ++k) {
        const CSavedPlugIn& s = saved[k];
        const std::string track = ParentAddress(s.path);
        auto chain =
            std::find_if(chains.begin(), chains.end(), [&](const CChainNow& c) { return c.track == track; });
        if (chain == chains.end()) {
            plan.cannot.push_back(s.path + ": not loaded: no track " + track);
            continue;
        }
        const std::size_t c = static_cast<std::size_t>(chain - chains.begin());
        const int position = PositionOf(s);
        if (position < 0) {
            // Still fine where it stands as it stood; otherwise there is no place to load it at.
            bool there = std::any_of(chain->plugIns.begin(), chain->plugIns.end(),
                                     [&](const auto& p) { return p.path == s.path && p.title == s.title; });
            if (!there) {
                plan.cannot.push_back(s.path +
                                      ": not loaded: the snapshot does not say its place in the chain");
            }
            continue;
        }
        // emplace does not overwrite, so the first saved plug-in at a position wins and later ones
        // are reported.
        if (!wanted[c].emplace(position, k).second) {
            plan.cannot.push_back(s.path + ": not loaded: the snapshot has another plug-in at position " +
                                  std::to_string(position));
        }
    }
    for (std::size_t c = 0; c < chains.size(); ++c) {
        const CChainNow& chain = chains[c];
        // A position missing here is free, or will be once its unload is done, and may be loaded
        // into.
        std::map<int, bool> kept;  // position -> the snapshot's plug-in stands there (else it is blocked)
        for (std::size_t p = 0; p < chain.plugIns.size(); ++p) {
            const CChainNow::CPlaced& now = chain.plugIns[p];
            auto w = wanted[c].find(now.position);
            // Same position and same title counts as the same plug-in. If A and B are saved at 0
            // and 1 and the chain has A and C, then A stays, C is unloaded and B is loaded at 1.
            if (w != wanted[c].end() && saved[w->second].title == now.title) {
                kept[now.position] = true;
                continue;
            }
            if (w == wanted[c].end() && !chain.whole) {
                continue;  // a place the snapshot does not speak of
            }
            if (now.canUnload) {
                plan.unloads.push_back({c, p});
                continue;
            }
            // Blocks the place, so a plug-in wanted there is reported below and not loaded.
            kept[now.position] = false;
            plan.cannot.push_back(now.path + ": not unloaded: the host offers no unloading of it");
        }
        // The map runs in order of position, so a chain's loads are planned from its lowest place
        // up.
        for (const auto& [position, k] : wanted[c]) {
            const CSavedPlugIn& s = saved[k];
            if (auto it = kept.find(position); it != kept.end()) {
                if (!it->second) {
                    plan.cannot.push_back(s.path + ": not loaded: its place is taken");
                }
                continue;
            }
            if (s.load.empty()) {
                plan.cannot.push_back(s.path + ": not loaded: the snapshot does not say which load item \"" +
                                      s.title + "\" is");
                continue;
            }
            if (!chain.canLoad) {
                plan.cannot.push_back(s.path + ": not loaded: the track loads no plug-ins");
                continue;
            }
            // The search leaves out entry 0; min keeps the start within an empty list. The number
            // stored still counts from the list's beginning, so a match in the third entry gives
            // item 2.
            auto item = std::find(chain.items.begin() + std::min<std::size_t>(1, chain.items.size()),
                                  chain.items.end(), s.load);
            if (item == chain.items.end()) {
                plan.cannot.push_back(s.path + ": not loaded: \"" + s.load +
                                      "\" is not in the host's load list");
                continue;
            }
            plan.loads.push_back({c, k, static_cast<std::int32_t>(item - chain.items.begin()), position});
        }
    }
    return plan;
}

}  // namespace qvsnap
