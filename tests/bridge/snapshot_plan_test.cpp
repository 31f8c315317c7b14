// What a recall with plug-ins plans for each chain: kept where the snapshot's plug-in stands, unloaded where
// another stands or (for a whole track) where the snapshot had none, loaded by its item where missing, and
// said why where it cannot be done.
#include <gtest/gtest.h>

#include "plugin_plan.h"

namespace {

using namespace qvsnap;

// The device name stays unset, so a plug-in given position -1 has no other source for its place.
CSavedPlugIn Saved(const std::string& path, const std::string& title, int position, const std::string& load) {
    CSavedPlugIn p;
    p.path = path;
    p.title = title;
    p.position = position;
    p.load = load;
    return p;
}

// A chain on /Keys that can load. The first item is the list's prompt and not a plug-in, so the
// numbers in the expected steps start at 1: "load 2" is the Quorvantis EQ. With whole set,
// plug-ins at places the snapshot does not fill are unloaded too.
CChainNow Keys(std::vector<CChainNow::CPlaced> plugIns, bool whole = true) {
    CChainNow c;
    c.track = "/Keys";
    c.whole = whole;
    c.canLoad = true;
    c.items = {"Select PlugIn to be loaded", "Quorvantis Synth", "Quorvantis EQ", "Quorvantis Delay"};
    c.plugIns = std::move(plugIns);
    return c;
}

// Builds the path from the title just as the saved ones have it, so "EQ" here and in the snapshot
// are the same plug-in by path and by title.
CChainNow::CPlaced At(int position, const std::string& title, bool canUnload = true) {
    return {position, title, "/Keys/" + title, canUnload};
}

// One line per step: "unload /Keys/Compressor", "load 2 at 1", then what cannot be done.
std::vector<std::string> Steps(const CPlugInPlan& plan, const std::vector<CChainNow>& chains) {
    std::vector<std::string> out;
    for (const auto& u : plan.unloads) {
        // An unload holds indexes into the chains and their plug-ins, not names. The chains given
        // here must therefore be the very ones the plan was made from.
        out.push_back("unload " + chains[u.chain].plugIns[u.placed].path);
    }
    for (const auto& l : plan.loads) {
        // The item is its index in the chain's load list. The track is not part of the text.
        out.push_back("load " + std::to_string(l.item) + " at " + std::to_string(l.position));
    }
    out.insert(out.end(), plan.cannot.begin(), plan.cannot.end());
    return out;
}

TEST(SnapshotPlugInPlan, EachChainBecomesTheSnapshotsWhereItCanAndSaysWhyWhereItCannot) {
    // The Delay has no load item. That does not matter while it stands in its place; only the case
    // where it is missing must report it.
    const std::vector<CSavedPlugIn> verse = {Saved("/Keys/Synth", "Synth", 0, "Quorvantis Synth"),
                                             Saved("/Keys/EQ", "EQ", 1, "Quorvantis EQ"),
                                             Saved("/Keys/Delay", "Delay", 2, "")};
    struct CCase {
        const char* what;
        std::vector<CSavedPlugIn> saved;
        std::vector<CChainNow> chains;
        std::vector<std::string> steps;
    };
    // Some results are easy to misread. With one plug-in saved and whole false, the Compressor and
    // the Meter stay, since only place 1 is the snapshot's business. With the Chorus saved and
    // whole true, the Synth at 0 is unloaded even though the Chorus itself cannot be loaded. And a
    // Meter that cannot be unloaded gives two lines: one for itself, one for the EQ whose place it
    // keeps.
    const CCase cases[] = {
        {"as saved: nothing to do", verse, {Keys({At(0, "Synth"), At(1, "EQ"), At(2, "Delay")})}, {}},
        {"unloaded since: loaded by its item",
         verse,
         {Keys({At(0, "Synth"), At(2, "Delay")})},
         {"load 2 at 1"}},
        {"another in its place: that one goes first",
         verse,
         {Keys({At(0, "Synth"), At(1, "Compressor"), At(2, "Delay")})},
         {"unload /Keys/Compressor", "load 2 at 1"}},
        {"one more than the snapshot had, on a whole track: it goes",
         verse,
         {Keys({At(0, "Synth"), At(1, "EQ"), At(2, "Delay"), At(3, "Meter")})},
         {"unload /Keys/Meter"}},
        {"a snapshot of one plug-in leaves the others alone",
         {verse[1]},
         {Keys({At(0, "Compressor"), At(2, "Delay"), At(3, "Meter")}, false)},
         {"load 2 at 1"}},
        {"the load item is no longer in the host's list",
         {Saved("/Keys/Chorus", "Chorus", 1, "Quorvantis Chorus")},
         {Keys({At(0, "Synth")})},
         {"unload /Keys/Synth",
          "/Keys/Chorus: not loaded: \"Quorvantis Chorus\" is not in the host's load list"}},
        {"the snapshot does not know the load item",
         verse,
         {Keys({At(0, "Synth"), At(1, "EQ")})},
         {"/Keys/Delay: not loaded: the snapshot does not say which load item \"Delay\" is"}},
        {"one that the host offers no unload of keeps its place",
         verse,
         {Keys({At(0, "Synth"), At(1, "Meter", false), At(2, "Delay")})},
         {"/Keys/Meter: not unloaded: the host offers no unloading of it",
          "/Keys/EQ: not loaded: its place is taken"}},
        {"a track that loads nothing",
         verse,
         {[] {
             // The EQ is missing and its item is in the list, so the track's not loading is the
             // only thing left to stop it.
             CChainNow c = Keys({At(0, "Synth"), At(2, "Delay")});
             c.canLoad = false;
             return c;
         }()},
         {"/Keys/EQ: not loaded: the track loads no plug-ins"}},
        {"a track that is gone, and an older file's plug-in whose place is not known",
         {Saved("/Bass/Synth", "Synth", 0, "Quorvantis Synth"), Saved("/Keys/EQ", "EQ", -1, "Quorvantis EQ")},
         {Keys({At(0, "Synth")}, false)},
         {"/Bass/Synth: not loaded: no track /Bass",
          "/Keys/EQ: not loaded: the snapshot does not say its place in the chain"}},
    };
    for (const CCase& c : cases) {
        // The same chains go to the plan and to Steps, as the indexes demand. The comparison
        // includes the order of the steps.
        EXPECT_EQ(Steps(PlanPlugIns(c.saved, c.chains), c.chains), c.steps) << c.what;
    }
}

TEST(SnapshotPlugInPlan, LoadsOfAChainGoInTheOrderOfTheirPlaces) {
    // Listed as places 2, 0, 1, so a plan that merely followed the snapshot's order would load the
    // Delay first and fail the test.
    const std::vector<CSavedPlugIn> saved = {Saved("/Keys/Delay", "Delay", 2, "Quorvantis Delay"),
                                             Saved("/Keys/Synth", "Synth", 0, "Quorvantis Synth"),
                                             Saved("/Keys/EQ", "EQ", 1, "Quorvantis EQ")};
    // An empty chain: nothing to unload, and all three are missing.
    std::vector<CChainNow> chains = {Keys({})};
    EXPECT_EQ(Steps(PlanPlugIns(saved, chains), chains),
              (std::vector<std::string>{"load 1 at 0", "load 2 at 1", "load 3 at 2"}));
}

}  // namespace
