// Which load item loaded a plug-in, as the bridge saw it: a load, then the plug-in that came under its track
// (loads of one track in their order, a plug-in still being read waited for), kept while the plug-in stands
// with its title, a load waited for too long forgotten.
#include <gtest/gtest.h>

#include "load_links.h"

namespace {

using qvbridge::CLoadLinks;
using qvbridge::CMirror;
using qvbridge::CMirrorDevice;
using qvbridge::CMirrorState;
using namespace std::chrono_literals;

constexpr std::int32_t kTrack = 2;

CMirrorDevice PlugIn(std::int32_t dev, const std::string& title, bool complete = true) {
    CMirrorDevice d;
    d.dev = dev;
    d.parent = kTrack;
    d.complete = complete;
    if (complete) {
        qvbridge::CMirrorInput main;
        main.number = 1;
        qvbridge::CMirrorControl caption;
        caption.kind = qvbridge::kText;
        caption.number = 0xFFFD;
        caption.name = title;
        main.controls.push_back(caption);
        main.Reindex();
        d.inputs.push_back(std::move(main));
    }
    return d;
}

// The track and the plug-ins under it, in the host's order.
void Set(CMirror& mirror, std::vector<CMirrorDevice> plugIns) {
    mirror.Apply([&](CMirrorState& s) {
        s.devices.clear();
        CMirrorDevice track;
        track.dev = kTrack;
        track.complete = true;
        s.devices.push_back(track);
        for (CMirrorDevice& d : plugIns) {
            s.devices.push_back(std::move(d));
        }
        s.Reindex();
        return 0;
    });
}

TEST(LoadLinks, APlugInThatCameAfterALoadIsThatLoadsUntilItGoes) {
    CMirror mirror;
    const std::vector<const CMirror*> mirrors{&mirror};
    CLoadLinks links;
    const auto now = CLoadLinks::Clock::now();
    Set(mirror, {PlugIn(3, "Synth")});
    links.Sent(mirror, 0, kTrack, "Quorvantis EQ", now);
    links.Sent(mirror, 0, kTrack, "Quorvantis Delay", now);
    // The first new one is still being read: neither load takes a plug-in yet, the second not before the first.
    Set(mirror, {PlugIn(3, "Synth"), PlugIn(4, "", false), PlugIn(5, "Delay")});
    links.OnTree(mirrors, now);
    EXPECT_EQ(links.Of(0, 4, ""), "");
    EXPECT_EQ(links.Of(0, 5, "Delay"), "");
    Set(mirror, {PlugIn(3, "Synth"), PlugIn(4, "EQ"), PlugIn(5, "Delay")});
    links.OnTree(mirrors, now);
    EXPECT_EQ(links.Of(0, 3, "Synth"), "");  // there before the loads
    EXPECT_EQ(links.Of(0, 4, "EQ"), "Quorvantis EQ");
    EXPECT_EQ(links.Of(0, 5, "Delay"), "Quorvantis Delay");
    EXPECT_EQ(links.Of(0, 4, "Delay"), "");  // another title: not that plug-in

    // The device number given again to another plug-in, or gone: the link goes with it.
    Set(mirror, {PlugIn(3, "Synth"), PlugIn(4, "Compressor")});
    links.OnTree(mirrors, now);
    Set(mirror, {PlugIn(3, "Synth"), PlugIn(4, "EQ")});
    links.OnTree(mirrors, now);
    EXPECT_EQ(links.Of(0, 4, "EQ"), "");
    EXPECT_EQ(links.Of(0, 5, "Delay"), "");
}

TEST(LoadLinks, ALoadWaitedForTooLongExplainsNothingAndASnapshotsItemHoldsAgain) {
    CMirror mirror;
    const std::vector<const CMirror*> mirrors{&mirror};
    CLoadLinks links;
    const auto now = CLoadLinks::Clock::now();
    Set(mirror, {});
    links.Sent(mirror, 0, kTrack, "Quorvantis EQ", now);
    Set(mirror, {PlugIn(4, "EQ")});
    links.OnTree(mirrors, now + qvbridge::kLoadWitnessed + 1s);
    EXPECT_EQ(links.Of(0, 4, "EQ"), "");

    links.Adopt(0, 4, "EQ", "");  // a snapshot that does not know it says nothing
    EXPECT_EQ(links.Of(0, 4, "EQ"), "");
    links.Adopt(0, 4, "EQ", "Quorvantis EQ");
    links.OnTree(mirrors, now);
    EXPECT_EQ(links.Of(0, 4, "EQ"), "Quorvantis EQ");
}

}  // namespace
