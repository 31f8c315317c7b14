// quorvantis-ctl snapshot on its own, with --with-plugins: the tracks' chains under the snapshot's subtree made
// the snapshot's, the unloads first, then each load waited for in the host's device list.
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "plugin_plan.h"
#include "snapshot_parts.h"

namespace qvctl::snapshot {

namespace {

// The plug-in devices under each track device, as the host lists them now.
std::map<std::int32_t, std::set<std::int32_t>> DevicesByTrack(CLink& link) {
    CExplorer ex(link);
    std::map<std::int32_t, std::set<std::int32_t>> out;
    for (const CDevice& d : ex.Devices().devices) {
        out[d.parent].insert(d.dev);
    }
    return out;
}

}  // namespace

// Makes the chains under the snapshot's subtree the snapshot's: unloads, then loads one at a time (the host
// picks the place of a load), each waited for in the host's device list.
CChains MakeChains(CLink& link, const COptions& o, const qvsnap::CSnapshot& s) {
    const CReadTree tree = ReadTree(link, o);
    std::vector<qvsnap::CChainNow> chains;
    std::vector<std::int32_t> trackDevs;
    std::vector<const CPlaced*> loads;
    std::vector<std::vector<std::pair<std::int32_t, const CPlaced*>>> placed;  // device, unload control
    for (const auto& [track, dev] : tree.tracks) {
        const bool whole = Under(track, s.subtree);
        if (!whole && !Under(s.subtree, track)) {
            continue;
        }
        qvsnap::CChainNow chain;
        chain.track = track;
        chain.whole = whole;
        const CPlaced* load = nullptr;
        for (const auto& [address, p] : tree.controls) {
            if (p.role == "load" && qvsnap::ParentAddress(address) == track) {
                load = &p;
                chain.canLoad = true;
                chain.items.assign(static_cast<std::size_t>(std::max(p.control->maxItem, 0)) + 1, "");
                for (const CItem& i : p.control->ItemList()) {
                    if (i.item >= 0 && static_cast<std::size_t>(i.item) < chain.items.size()) {
                        chain.items[static_cast<std::size_t>(i.item)] = i.text.value_or("");
                    }
                }
            }
        }
        std::vector<std::pair<std::int32_t, const CPlaced*>> devices;
        for (const auto& [address, plugInDev] : tree.plugInDevices) {
            if (qvsnap::ParentAddress(address) != track) {
                continue;
            }
            qvsnap::CChainNow::CPlaced at;
            at.path = address;
            at.title = tree.plugIns.at(address);
            for (const CDevice& d : tree.tree.devices) {
                if (d.dev == plugInDev) {
                    at.position = (d.sub & 0xFF) - 1;  // the module numbers a plug-in's device by its place
                }
            }
            const CPlaced* unload = nullptr;
            for (const auto& [c, p] : tree.controls) {
                if (p.role == "unload" && qvsnap::ParentAddress(c) == address) {
                    unload = &p;
                }
            }
            at.canUnload = unload != nullptr;
            chain.plugIns.push_back(std::move(at));
            devices.emplace_back(plugInDev, unload);
        }
        chains.push_back(std::move(chain));
        trackDevs.push_back(dev);
        loads.push_back(load);
        placed.push_back(std::move(devices));
    }
    const qvsnap::CPlugInPlan plan = qvsnap::PlanPlugIns(s.plugIns, chains);
    CChains done;
    done.couldNot = plan.cannot;
    constexpr auto kWait = std::chrono::seconds(10);
    constexpr auto kLook = std::chrono::milliseconds(100);
    constexpr auto kResend = std::chrono::milliseconds(600);
    constexpr auto kLoadWait = std::chrono::seconds(4);
    constexpr int kLoadSends = 3;
    // An unload is a trigger: sent again while its plug-in stands (a lost datagram), it unloads it or finds it
    // gone.
    auto deadline = Clock::now() + kWait;
    std::vector<bool> gone(plan.unloads.size(), false);
    for (Clock::time_point sent{}; !plan.unloads.empty();) {
        if (Clock::now() - sent >= kResend) {
            for (std::size_t k = 0; k < plan.unloads.size(); ++k) {
                if (!gone[k]) {
                    SendSelector(link, *placed[plan.unloads[k].chain][plan.unloads[k].placed].second, 0);
                }
            }
            sent = Clock::now();
        }
        std::this_thread::sleep_for(kLook);
        auto now = DevicesByTrack(link);
        bool all = true;
        for (std::size_t k = 0; k < plan.unloads.size(); ++k) {
            const auto& u = plan.unloads[k];
            gone[k] = !now[trackDevs[u.chain]].contains(placed[u.chain][u.placed].first);
            all = all && gone[k];
        }
        if (all || Clock::now() > deadline) {
            break;
        }
    }
    for (std::size_t k = 0; k < plan.unloads.size(); ++k) {
        const std::string& path = chains[plan.unloads[k].chain].plugIns[plan.unloads[k].placed].path;
        if (gone[k]) {
            done.unloaded.push_back(path);
        } else {
            done.couldNot.push_back(path + ": not unloaded: the host did not unload it");
        }
    }
    for (const auto& l : plan.loads) {
        const qvsnap::CSavedPlugIn& saved = s.plugIns[l.saved];
        const std::int32_t track = trackDevs[l.chain];
        const std::set<std::int32_t> before = DevicesByTrack(link)[track];
        // The host's own list says whether it came: a load of which nothing came for long was lost on the way
        // and goes again, kLoadSends times in all (sooner, one that came late would load the plug-in twice).
        bool came = false;
        for (int sends = 0; !came && sends < kLoadSends; ++sends) {
            SendSelector(link, *loads[l.chain], l.item);
            for (auto until = Clock::now() + kLoadWait; !came && Clock::now() < until;) {
                std::this_thread::sleep_for(kLook);
                auto now = DevicesByTrack(link);
                for (std::int32_t dev : now[track]) {
                    came = came || !before.contains(dev);
                }
            }
        }
        if (came) {
            done.loaded.push_back(saved.path);
        } else {
            done.couldNot.push_back(saved.path + ": not loaded: the host loaded nothing for \"" + saved.load +
                                    "\"");
        }
    }
    return done;
}

}  // namespace qvctl::snapshot
