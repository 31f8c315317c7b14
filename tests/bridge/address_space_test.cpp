// The address space kept from one layout to the next ends where a space laid out afresh would, and says what
// came, went and changed the way a comparison of the two layouts would.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "address_space.h"
#include "mirror_builders.h"

namespace {

using namespace qvbridge;
using namespace qvbridge::test_tree;

CMirrorDevice Engine() {
    return Device(1, 0, "Studio", {Input(0, "Engine", {Control(kModifier, 0xFFFD, "BPM")})});
}

CMirrorDevice Track(std::int32_t dev, const std::string& name) {
    return Device(dev, 1, name,
                  {Input(0, "Track",
                         {Control(kText, 0xFFFF, "Track", false), Control(kModifier, 0xFFFD, "Bank"),
                          Selector(0xFFFD, "Performance", {"none", "Live"})})});
}

CMirrorDevice PlugIn(std::int32_t dev, std::int32_t track, const std::string& title, int parameters,
                     bool complete = true) {
    std::vector<CMirrorControl> params;
    for (int k = 0; k < parameters; ++k) {
        params.push_back(Control(kModifier, 0xFFFD - k, "Param " + std::to_string(k)));
    }
    return Device(
        dev, track, "PlugIn",
        {Input(0, "Main",
               {Control(kText, 0xFFFF, title, false), Selector(0xFFFD, "Program", {"Init", "Pad"})}),
         Input(1, "Parameters", std::move(params))},
        complete);
}

// Every node reachable from the top, by address, as "field|field|…|children".
std::map<std::string, std::string> Walk(const CAddressSpace& space) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> visit = [&](const std::string& address) {
        const CNode* n = space.Find(address);
        if (n == nullptr) {
            out[address] = "missing";
            return;
        }
        std::string s = std::to_string(static_cast<int>(n->kind)) + "|" + n->role + "|" +
                        std::to_string(n->host) + "|" + std::to_string(n->dev) + "|" + std::to_string(n->in) +
                        "|" + std::to_string(n->controlKind) + "|" + std::to_string(n->number) + "|" +
                        std::to_string(static_cast<int>(n->sub)) + "|" + n->description + "|" + n->shape +
                        "|";
        for (const std::string& c : n->children) {
            s += c + ",";
        }
        out[address] = s;
        for (const std::string& c : n->children) {
            visit(c);
        }
    };
    visit("/");
    return out;
}

// What a layout from scratch has, and the diff that comparing two of them shows.
struct CFresh {
    std::map<std::string, std::string> nodes;
    std::map<std::string, std::string> shown;  // role, description and shape
    std::map<CControlKey, std::string> controls;
};

CFresh Fresh(const CMirror& mirror) {
    CAddressSpace space;
    std::vector<const CMirror*> mirrors{&mirror};
    space.Rebuild(mirrors);
    CFresh f;
    f.nodes = Walk(space);
    for (const auto& [address, line] : f.nodes) {
        const CNode* n = space.Find(address);
        f.shown[address] = n->role + "|" + n->description + "|" + n->shape;
        if (n->kind == CNode::Kind::Control && n->sub == Sub::Own) {
            CControlKey key{n->host, n->dev, n->in, n->controlKind, n->number};
            EXPECT_NE(space.AddressOf(key), nullptr) << address;
            f.controls[key] = address;
        }
    }
    EXPECT_EQ(space.Size(), f.nodes.size()) << "nodes that no parent holds";
    return f;
}

CAddressSpace::CDiff Expected(const CFresh& before, const CFresh& after) {
    CAddressSpace::CDiff d;
    for (const auto& [a, shown] : after.shown) {
        auto old = before.shown.find(a);
        if (old == before.shown.end()) {
            if (a != "/" && before.shown.count(ParentOf(a)) != 0) {
                d.added.push_back(a);
            }
        } else if (old->second != shown) {
            d.changed.push_back(a);
        }
    }
    for (const auto& [a, shown] : before.shown) {
        if (after.shown.count(a) == 0 && a != "/" && after.shown.count(ParentOf(a)) != 0) {
            d.removed.push_back(a);
        }
    }
    return d;
}

std::set<std::string> Paths(const std::map<std::string, std::string>& nodes) {
    std::set<std::string> out;
    for (const auto& [a, line] : nodes) {
        out.insert(a);
    }
    return out;
}

bool Under(const std::string& a, const std::string& top) {
    return a == top || a.starts_with(top + "/");
}

std::set<std::string> Applied(const std::map<std::string, std::string>& before,
                              const CAddressSpace::CDiff& diff,
                              const std::map<std::string, std::string>& after) {
    std::set<std::string> tree = Paths(before);
    for (const std::string& r : diff.removed) {
        EXPECT_EQ(tree.count(r), 1u) << "removed what is not there: " << r;
        std::erase_if(tree, [&](const std::string& a) { return Under(a, r); });
    }
    for (const auto& [from, to] : diff.renamed) {
        EXPECT_EQ(tree.count(from), 1u) << "moved what is not there: " << from;
        EXPECT_EQ(tree.count(to), 0u) << "moved onto a node: " << to;
        std::set<std::string> moved;
        std::erase_if(tree, [&](const std::string& a) {
            if (!Under(a, from)) {
                return false;
            }
            moved.insert(to + a.substr(from.size()));
            return true;
        });
        tree.insert(moved.begin(), moved.end());
    }
    for (const std::string& added : diff.added) {
        EXPECT_EQ(tree.count(ParentOf(added)), 1u) << "added without its parent: " << added;
        for (const auto& [a, line] : after) {
            if (Under(a, added)) {
                tree.insert(a);
            }
        }
    }
    return tree;
}

// One space kept across the steps; after each, it must equal a fresh layout and report the fresh diff.
void Check(const std::vector<std::pair<std::string, std::function<void(CMirrorState&)>>>& steps) {
    CMirror mirror;
    CAddressSpace kept;
    std::vector<const CMirror*> mirrors{&mirror};
    kept.Rebuild(mirrors);
    CFresh before = Fresh(mirror);
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        mirror.Apply([&](CMirrorState& s) {
            step(s);
            s.Reindex();
        });
        CAddressSpace::CDiff diff = kept.Rebuild(mirrors);
        CFresh after = Fresh(mirror);
        EXPECT_EQ(Walk(kept), after.nodes);
        EXPECT_EQ(kept.Size(), after.nodes.size()) << "nodes left behind";
        if (diff.renamed.empty()) {
            CAddressSpace::CDiff expected = Expected(before, after);
            EXPECT_EQ(diff.added, expected.added);
            EXPECT_EQ(diff.removed, expected.removed);
            EXPECT_EQ(diff.changed, expected.changed);
        } else {
            // A device moved: a client that applies the removals, the moves in turn and the additions holds
            // the new tree.
            EXPECT_EQ(Applied(before.nodes, diff, after.nodes), Paths(after.nodes));
        }
        for (const auto& [key, address] : after.controls) {
            const std::string* a = kept.AddressOf(key);
            EXPECT_TRUE(a != nullptr && *a == address) << address;
        }
        for (const auto& [key, address] : before.controls) {
            if (after.controls.count(key) == 0) {
                EXPECT_EQ(kept.AddressOf(key), nullptr) << "a control gone still named: " << address;
            }
        }
        before = std::move(after);
    }
}

TEST(AddressSpace, KeptLayoutsEqualFreshOnes) {
    auto plugIn = [](CMirrorState& s, std::int32_t dev) -> CMirrorDevice& { return *s.Find(dev); };
    Check({
        {"a host read in part",
         [](CMirrorState& s) {
             s.devices = {Engine(),
                          Track(2, "Keys"),
                          Track(3, "Bass"),
                          PlugIn(4, 2, "Synth", 3),
                          PlugIn(5, 2, "EQ", 2, false),
                          PlugIn(6, 3, "EQ", 2)};
         }},
        {"a plug-in read whole", [&](CMirrorState& s) { plugIn(s, 5).complete = true; }},
        {"nothing changed", [](CMirrorState&) {}},
        {"a plug-in reloaded: same title, new device",
         [](CMirrorState& s) { s.devices[3] = PlugIn(7, 2, "Synth", 3); }},
        {"a selector's items",
         [&](CMirrorState& s) {
             plugIn(s, 7).inputs[0].controls[1].items.emplace_back("Lead");
             plugIn(s, 7).inputs[0].controls[1].maxItem = 2;
         }},
        {"a parameter renamed, one more",
         [&](CMirrorState& s) {
             CMirrorInput& in = plugIn(s, 7).inputs[1];
             in.controls[0].name = "Cutoff";
             in.controls.push_back(Control(kModifier, 0xFFF0, "Param 9"));
             in.Reindex();
         }},
        {"a modifier that became a text of the same name",
         [&](CMirrorState& s) {
             CMirrorInput& in = plugIn(s, 7).inputs[1];
             in.controls[1] = Control(kText, 0xFFFC, "Param 1");
             in.Reindex();
         }},
        {"a second plug-in of the same title",
         [](CMirrorState& s) { s.devices.push_back(PlugIn(8, 2, "EQ", 1)); }},
        {"the first of the two removed: the second takes its name",
         [](CMirrorState& s) {
             std::erase_if(s.devices, [](const CMirrorDevice& d) { return d.dev == 5; });
         }},
        {"a plug-in control named like a sub-address",
         [&](CMirrorState& s) {
             CMirrorInput& in = plugIn(s, 7).inputs[0];
             in.controls.push_back(Control(kModifier, 0xFFF0, "text"));
             in.Reindex();
         }},
        {"a track control named like that plug-in: the control takes its address",
         [&](CMirrorState& s) {
             CMirrorInput& in = plugIn(s, 2).inputs[0];
             in.controls.push_back(Control(kModifier, 0xFFF0, "Synth"));
             in.Reindex();
         }},
        {"and gone again",
         [&](CMirrorState& s) {
             CMirrorInput& in = plugIn(s, 2).inputs[0];
             in.controls.pop_back();
             in.Reindex();
         }},
        {"a track renamed and its plug-in gone",
         [](CMirrorState& s) {
             s.Find(3)->name = "Drums";
             std::erase_if(s.devices, [](const CMirrorDevice& d) { return d.dev == 6; });
         }},
        {"the host gone", [](CMirrorState& s) { s.devices.clear(); }},
        {"and back",
         [](CMirrorState& s) {
             s.devices = {Engine(), Track(2, "Keys"), PlugIn(4, 2, "Synth", 2)};
         }},
    });
}

}  // namespace

namespace {

// Two plug-ins of one title: when the first goes, the second takes its name, and that is said as a move
// (after the first's removal), so that a client's layout never silently drives the other one.
TEST(AddressSpace, APlugInThatTakesAnotherNameIsAnnouncedAsMoved) {
    CMirror mirror;
    CAddressSpace space;
    std::vector<const CMirror*> mirrors{&mirror};
    mirror.Apply([](CMirrorState& s) {
        s.devices = {Engine(), Track(2, "Keys"), PlugIn(5, 2, "EQ", 2), PlugIn(8, 2, "EQ", 1)};
        s.Reindex();
    });
    space.Rebuild(mirrors);
    ASSERT_NE(space.Find("/Keys/EQ.2"), nullptr);
    mirror.Apply([](CMirrorState& s) {
        std::erase_if(s.devices, [](const CMirrorDevice& d) { return d.dev == 5; });
        s.Reindex();
    });
    CAddressSpace::CDiff diff = space.Rebuild(mirrors);
    EXPECT_EQ(diff.removed, std::vector<std::string>{"/Keys/EQ"});
    using Move = std::pair<std::string, std::string>;
    EXPECT_EQ(diff.renamed, std::vector<Move>{Move("/Keys/EQ.2", "/Keys/EQ")});
    EXPECT_TRUE(diff.added.empty());
    EXPECT_TRUE(diff.changed.empty());
    EXPECT_EQ(space.Find("/Keys/EQ")->dev, 8);
    // A third of the title comes last: nothing moves.
    mirror.Apply([](CMirrorState& s) {
        s.devices.push_back(PlugIn(9, 2, "EQ", 1));
        s.Reindex();
    });
    diff = space.Rebuild(mirrors);
    EXPECT_EQ(diff.added, std::vector<std::string>{"/Keys/EQ.2"});
    EXPECT_TRUE(diff.renamed.empty());
    // The host gives the first one's device number to another plug-in: that one is new, not the first
    // moved; the second takes the name back.
    mirror.Apply([](CMirrorState& s) {
        s.devices[2] = PlugIn(8, 2, "Delay", 1);
        s.Reindex();
    });
    diff = space.Rebuild(mirrors);
    EXPECT_EQ(diff.removed, std::vector<std::string>{"/Keys/EQ"});
    EXPECT_EQ(diff.renamed, std::vector<Move>{Move("/Keys/EQ.2", "/Keys/EQ")});
    EXPECT_EQ(diff.added, std::vector<std::string>{"/Keys/Delay"});
}

}  // namespace

namespace {

// A layout makes again only the devices that came, moved or changed; the others' nodes stay as they were.
TEST(AddressSpace, ALayoutMakesAgainOnlyWhatChanged) {
    CMirror mirror;
    CAddressSpace space;
    std::vector<const CMirror*> mirrors{&mirror};
    auto step = [&](const std::function<void(CMirrorState&)>& f) {
        mirror.Apply([&](CMirrorState& s) {
            f(s);
            s.Reindex();
        });
        space.Rebuild(mirrors);
        EXPECT_EQ(Walk(space), Fresh(mirror).nodes);
        return space.LaidOut();
    };
    EXPECT_EQ(step([](CMirrorState& s) {
                  s.devices = {Engine(),
                               Track(2, "Keys"),
                               Track(3, "Bass"),
                               PlugIn(4, 2, "Synth", 3),
                               PlugIn(5, 2, "EQ", 2),
                               PlugIn(6, 3, "EQ", 2)};
              }),
              6u);
    EXPECT_EQ(step([](CMirrorState&) {}), 0u);
    const CNode* cutoff = space.Find("/Keys/Synth/Parameters/Param_0");
    ASSERT_NE(cutoff, nullptr);
    EXPECT_EQ(step([](CMirrorState& s) { s.Find(5)->inputs[1].controls[0].name = "Cutoff"; }), 1u);
    EXPECT_EQ(space.Find("/Keys/Synth/Parameters/Param_0"), cutoff)
        << "a node of an unchanged device made again";
    // A renamed track moves its plug-ins with it: they are laid out at their new addresses.
    EXPECT_EQ(step([](CMirrorState& s) { s.Find(3)->name = "Drums"; }), 2u);
    // A value changes no layout.
    EXPECT_EQ(step([](CMirrorState& s) { s.Find(4)->inputs[1].controls[0].raw = 123; }), 0u);
    // A device read again while incomplete leaves, with what stands below it.
    EXPECT_EQ(step([](CMirrorState& s) { s.Find(2)->complete = false; }), 0u);
    EXPECT_EQ(space.Find("/Keys"), nullptr);
    EXPECT_EQ(space.AddressOf({0, 4, 1, kModifier, 0xFFFD}), nullptr);
    EXPECT_EQ(step([](CMirrorState& s) { s.Find(2)->complete = true; }), 3u);
}

// Several hosts, each under its engine's name: kept layouts equal fresh ones as hosts come, go, stall and
// share a name.
TEST(AddressSpace, SeveralHostsKeptEqualFresh) {
    CMirror a, b;
    std::vector<const CMirror*> mirrors{&a, &b};
    CAddressSpace kept;
    auto fresh = [&] {
        CAddressSpace space;
        space.Rebuild(mirrors);
        return Walk(space);
    };
    auto set = [](CMirror& m, std::vector<CMirrorDevice> devices, bool stale = false) {
        m.Apply([&](CMirrorState& s) {
            s.devices = std::move(devices);
            s.stale = stale;
            s.Reindex();
        });
    };
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"one host",
         [&] {
             set(a, {Engine(), Track(2, "Keys"), PlugIn(4, 2, "Synth", 2)});
         }},
        {"a second of the same name",
         [&] {
             set(b, {Engine(), Track(2, "Bass"), PlugIn(3, 2, "EQ", 1)});
         }},
        {"the first stalls",
         [&] {
             set(a, {Engine(), Track(2, "Keys"), PlugIn(4, 2, "Synth", 2)}, true);
         }},
        {"the first away", [&] { set(a, {}); }},
        {"and back",
         [&] {
             set(a, {Engine(), Track(2, "Keys"), PlugIn(4, 2, "Synth", 2)});
         }},
        {"the second away", [&] { set(b, {}); }},
    };
    for (const auto& [what, f] : steps) {
        SCOPED_TRACE(what);
        f();
        CAddressSpace::CDiff diff = kept.Rebuild(mirrors);
        EXPECT_EQ(kept.Size(), fresh().size());
        if (what == "the first away") {
            // The second keeps its name while the first is away, which a fresh layout cannot know.
            EXPECT_NE(kept.Find("/Studio.2/Bass/EQ"), nullptr);
            EXPECT_EQ(kept.Find("/Studio"), nullptr);
            continue;
        }
        EXPECT_EQ(Walk(kept), fresh());
        if (what == "the first stalls") {
            EXPECT_EQ(diff.changed, std::vector<std::string>{"/Studio"});
        }
    }
}

}  // namespace

namespace {

// With a bound on the nodes a layout makes, a host read at once comes over several layouts: each new device
// whole, its name the one it will keep (no move is announced when the ones before it come), and the end as
// a fresh layout has it, with what changed meanwhile in a device laid out in an earlier share.
TEST(AddressSpace, ABoundedLayoutComesInSharesUnderTheNamesItWillKeep) {
    CMirror mirror;
    std::vector<const CMirror*> mirrors{&mirror};
    mirror.Apply([](CMirrorState& s) {
        s.devices = {Engine(),         Track(2, "Keys"),      PlugIn(3, 2, "EQ", 40), PlugIn(4, 2, "EQ", 40),
                     Track(5, "Bass"), PlugIn(6, 5, "EQ", 40)};
        s.Reindex();
    });
    CAddressSpace space;
    space.Budget(100);  // a plug-in has 4 * 42 nodes or so: one at a time
    std::set<std::string> added;
    int layouts = 0;
    do {
        const std::size_t before = space.Size();
        CAddressSpace::CDiff diff = space.Rebuild(mirrors);
        ++layouts;
        EXPECT_TRUE(diff.renamed.empty());
        EXPECT_TRUE(diff.removed.empty());
        // The bound, or the one device that a layout always makes when it makes none else.
        EXPECT_LE(space.Size() - before, 200u) << "more than one plug-in in one layout";
        added.insert(diff.added.begin(), diff.added.end());
        if (space.Find("/Keys/EQ.2") != nullptr) {
            EXPECT_EQ(space.Find("/Keys/EQ.2")->dev, 4);
        }
        if (layouts == 2) {
            mirror.Apply([](CMirrorState& s) { s.Find(3, 0, kSelector, 0xFFFD)->items[1] = "Lead"; });
        }
    } while (space.Pending() && layouts < 20);
    EXPECT_FALSE(space.Pending());
    EXPECT_GE(layouts, 3);
    EXPECT_EQ(Walk(space), Fresh(mirror).nodes);
    EXPECT_TRUE(added.count("/Keys/EQ") == 1 && added.count("/Keys/EQ.2") == 1 &&
                added.count("/Bass/EQ") == 1);
}

// A control's sub-addresses are made when asked for: found by address and by their place alike, right
// again after many others were asked for since, and gone with their control.
TEST(AddressSpace, SubAddressesAreMadeFromTheirControlWhenAskedFor) {
    CMirror mirror;
    std::vector<const CMirror*> mirrors{&mirror};
    const int parameters = static_cast<int>(CAddressSpace::kSubNodesKept);  // three sub-addresses each
    mirror.Apply([&](CMirrorState& s) {
        s.devices = {Engine(), Track(2, "Keys"), PlugIn(3, 2, "Synth", parameters)};
        s.Reindex();
    });
    CAddressSpace space;
    space.Rebuild(mirrors);
    const CNode* params = space.Find("/Keys/Synth/Parameters");
    ASSERT_NE(params, nullptr);
    std::vector<std::pair<std::uint32_t, std::string>> subs;  // place, address
    for (std::uint32_t control : params->children.Ids()) {
        const CNode* c = space.AtPlace(control);
        ASSERT_NE(c, nullptr);
        auto address = c->children.begin();
        for (std::uint32_t place : c->children.Ids()) {
            subs.emplace_back(place, *address++);
        }
    }
    ASSERT_EQ(subs.size(), 3u * static_cast<std::size_t>(parameters));
    auto check = [&](std::size_t k) {
        const auto& [place, address] = subs[k];
        const CNode* byPlace = space.AtPlace(place);
        ASSERT_NE(byPlace, nullptr) << address;
        EXPECT_EQ(byPlace->address, address);
        const CNode* control = space.Find(ParentOf(address));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(byPlace->description, control->description + " (" + SubName(byPlace->sub) + ")");
        EXPECT_EQ(byPlace->number, control->number);
        const CNode* byAddress = space.Find(address);
        ASSERT_NE(byAddress, nullptr);
        EXPECT_EQ(byAddress->address, address);
        EXPECT_EQ(byAddress->sub, byPlace->sub);
    };
    for (std::size_t k = 0; k < subs.size(); ++k) {
        check(k);
    }
    check(0);  // made again after thousands since
    EXPECT_EQ(space.Find(subs[0].second + "x"), nullptr);
    EXPECT_EQ(space.Find("/Keys/Synth/Program/step"), nullptr) << "a selector has no step";
    EXPECT_NE(space.Find("/Keys/Synth/Program/raw"), nullptr);

    mirror.Apply([](CMirrorState& s) {
        s.devices.pop_back();
        s.Reindex();
    });
    space.Rebuild(mirrors);
    EXPECT_EQ(space.AtPlace(subs[0].first), nullptr);
    EXPECT_EQ(space.Find(subs[0].second), nullptr);
    EXPECT_EQ(space.Size(), Fresh(mirror).nodes.size());
}

}  // namespace

namespace {

// The table of addresses: what is put in is found, what is taken out is not, whatever the order of
// removals within runs of slots that wrap around the end of the table.
TEST(AddressIndex, FindsWhatItHoldsAcrossRemovalsAndGrowth) {
    std::deque<CNode> store;
    CAddressIndex index(store);
    std::mt19937 random(7);
    std::set<std::uint32_t> held;
    for (std::uint32_t k = 0; k < 3000; ++k) {
        CNode n;
        n.address = "/Track_" + std::to_string(k % 37) + "/n" + std::to_string(k);
        store.push_back(std::move(n));
    }
    for (int round = 0; round < 6; ++round) {
        for (std::uint32_t k = 0; k < store.size(); ++k) {
            if (held.count(k) == 0 && random() % 2 == 0) {
                index.Assign(store[k].address, k);
                held.insert(k);
            }
        }
        for (auto it = held.begin(); it != held.end();) {
            if (random() % 3 == 0) {
                index.Erase(store[*it].address);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        ASSERT_EQ(index.Size(), held.size());
        for (std::uint32_t k = 0; k < store.size(); ++k) {
            EXPECT_EQ(index.Find(store[k].address), held.count(k) != 0 ? k : CAddressIndex::kNone)
                << store[k].address;
        }
    }
    EXPECT_EQ(index.Find("/not/there"), CAddressIndex::kNone);
    index.Reserve(100000);
    for (std::uint32_t k : held) {
        EXPECT_EQ(index.Find(store[k].address), k);
    }
}

}  // namespace
