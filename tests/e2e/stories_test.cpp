// Whole stories of a host and a remote controller, in both reporting modes of the host: the controller sees
// the tree, names and values the host has, its changes reach the host as orders and come back as the host
// took them, and the host's own changes reach the controller.
#include <algorithm>
#include <string>
#include <thread>
#include <variant>

#include "e2e_fixture.h"
#include "stage_model.h"

namespace e2e {
namespace {

// Runs a host built from StageModel() against a remote controller, with each test repeated for
// both report modes. SetUp looks up the device and input numbers the tests share. A test then
// either sends a change through m_rig.m_controller or changes the model through m_rig.Act, and
// checks the orders the host recorded, the host's state and the refreshes pushed back. Order
// counts add up over a test, so later steps expect the earlier orders to be included. Because
// notices and refreshes arrive with their own timing, a test waits, settles or drains before it
// asserts that something did not happen.
class Stories : public CE2ETest {
  protected:
    Stories() : CE2ETest(StageModel()) {}

    void SetUp() override {
        CE2ETest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the lookups below would go on with a rig that did not come up.
        if (HasFatalFailure()) {
            return;
        }
        // The root device has sub 0. The tracks' subs come from TrackSub; the first test expects
        // Keys at 0x100 and Drums at 0x200.
        m_engine = m_rig.Dev(0);
        m_keys = m_rig.Dev(TrackSub(kKeys));
        m_drums = m_rig.Dev(TrackSub(kDrums));
        // A device number of 0 counts as not found, while for inputs a negative number does, so
        // input 0 is a valid answer below.
        ASSERT_NE(m_engine, 0);
        ASSERT_NE(m_keys, 0);
        ASSERT_NE(m_drums, 0);
        m_engineIn = m_rig.Input(m_engine, "Engine");
        m_keysIn = m_rig.Input(m_keys, "Keys");
        m_drumsIn = m_rig.Input(m_drums, "Drums");
        ASSERT_GE(m_engineIn, 0);
        ASSERT_GE(m_keysIn, 0);
        ASSERT_GE(m_drumsIn, 0);
    }

    // Returns a reference into m_state, which the next call overwrites, so use the result before
    // calling again. The slot at the given position must hold a plug-in: at() checks only the
    // bounds, not whether the slot is empty.
    const CHostParameter& HostParameter(int track, int position, int index) {
        // The snapshot goes into a member, not a local, so that the returned reference outlives
        // this call.
        m_state = m_rig.HostState();
        const CPlugInChain& chain = m_state.tracks.at(track).Chain();
        return chain.at(position)->parameters.at(index);
    }

    // Waits until the trace shows the engine's learning state changed; the signal travels on its own.
    bool WaitLearning(bool on) {
        // The whole trace text is compared, including the newline, so a change to that trace line
        // makes this wait run into its deadline.
        const std::string line =
            std::string("UE: CCHAIUserExit::OnGlobalLearningChanged(") + (on ? "1" : "0") + ")\n";
        const auto end = Clock::now() + 5s;
        while (Clock::now() < end) {
            std::vector<std::string> lines = m_rig.m_host.Transcript().TraceTexts();
            // The transcript keeps earlier lines, so finding the text once is not enough: the
            // count must exceed what former calls consumed. After one successful
            // WaitLearning(true), the next one needs a second line with "1".
            if (std::count(lines.begin(), lines.end(), line) > m_learningSeen[on]) {
                // Takes one line per call even if several have arrived; a later call then returns
                // at once for the rest.
                ++m_learningSeen[on];
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // The initial values, 0 for devices and -1 for inputs, are the ones SetUp rejects as not
    // found.
    int m_engine = 0, m_keys = 0, m_drums = 0;
    int m_engineIn = -1, m_keysIn = -1, m_drumsIn = -1;
    // Backs the reference HostParameter returns.
    CHostData m_state;
    // Indexed by the learning state: [0] counts the consumed "off" lines, [1] the "on" lines.
    long m_learningSeen[2] = {0, 0};
};

TEST_P(Stories, TheControllerSeesTheHostsTreeNamesAndValues) {
    std::vector<CMessage> devices = m_rig.Devices();
    std::vector<std::pair<int, std::string>> tree;
    for (const CMessage& m : devices) {
        tree.emplace_back(m.sub, m.name);
    }
    // Sorting by sub makes the comparison independent of the order in which the devices were
    // reported.
    std::sort(tree.begin(), tree.end());
    // A track's sub is 0x100 times its index plus one, and its plug-ins follow from there: 0x102
    // is Keys, chain position 1. Only the current performance's chain appears, here "Verse" with
    // two plug-ins.
    const std::vector<std::pair<int, std::string>> expected = {{0, "Stage Host"},   {0x100, "Keys"},
                                                               {0x101, "PlugIn 0"}, {0x102, "PlugIn 1"},
                                                               {0x200, "Drums"},    {0x201, "PlugIn 0"}};
    EXPECT_EQ(tree, expected);
    EXPECT_EQ(m_rig.ChildSubs(0), (std::vector<int>{0x100, 0x200}));
    EXPECT_EQ(m_rig.ChildSubs(0x100), (std::vector<int>{0x101, 0x102}));

    EXPECT_EQ(m_rig.Property(m_engine, 256).text, "SR-7");
    EXPECT_EQ(m_rig.Property(m_engine, 258).text, "A stage rig");
    // The model's version is (1 << 16) + 46; the high word and the low word become "1.46". Tracks
    // report the same version, while a plug-in reports its own as a plain number, "3" below.
    EXPECT_EQ(m_rig.Property(m_engine, 259).text, "1.46");
    EXPECT_EQ(m_rig.Property(m_keys, 259).text, "1.46");

    CMessage bpm = m_rig.Info(m_engine, m_engineIn, kModifier, 0xFFFD);
    EXPECT_EQ(bpm.name, "BPM");
    EXPECT_EQ(bpm.low, "1");
    EXPECT_EQ(bpm.high, "280");
    CMessage tempo = m_rig.Value(m_engine, m_engineIn, kModifier, 0xFFFD);
    // Raw 0 to 65535 spans 280 BPM starting at 1: (120 - 1) / 280 × 65535 = 27852.375, cut to
    // 27852.
    EXPECT_EQ(tempo.value, 27852);
    EXPECT_EQ(tempo.text, "120.0");

    EXPECT_EQ(m_rig.Info(m_keys, m_keysIn, kModifier, 0xFFFD).name, "Bank");
    CMessage bank = m_rig.Value(m_keys, m_keysIn, kModifier, 0xFFFD);
    // The position is the bank index over the last index: 2 / 4 × 65535 = 32767.5, rounded up.
    EXPECT_EQ(bank.value, 32768);  // bank 2 of 5
    EXPECT_EQ(bank.text, "C");
    CMessage performance = m_rig.Info(m_keys, m_keysIn, kSelector, 0xFFFD);
    EXPECT_EQ(performance.name, "Performance");
    // Performances start at item 1, so two of them give a highest item of 2, and the current
    // performance 0 reads as value 1 below.
    EXPECT_EQ(performance.maxItem, 2);
    CMessage current = m_rig.Value(m_keys, m_keysIn, kSelector, 0xFFFD);
    EXPECT_EQ(current.value, 1);
    EXPECT_EQ(current.text, "Verse");
    CMessage plugIns = m_rig.Info(m_keys, m_keysIn, kSelector, 0xFFFC);
    EXPECT_EQ(plugIns.name, "PlugIn");
    // Item 0 is the prompt, so the three loadable plug-ins take items 1 to 3.
    EXPECT_EQ(plugIns.maxItem, 3);
    EXPECT_EQ(m_rig.Item(m_keys, m_keysIn, 0xFFFC, 0).text, "Select PlugIn to be loaded");
    EXPECT_EQ(m_rig.Item(m_keys, m_keysIn, 0xFFFC, kLoadableMeter).text, "Meter");

    const int synth = m_rig.Dev(PlugInSub(kKeys, 0));
    std::vector<CMessage> inputs = m_rig.Inputs(synth);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].name, "Synth In");
    EXPECT_EQ(inputs[1].name, "Parameters");
    EXPECT_EQ(m_rig.Property(synth, 259).text, "3");
    const int main = inputs[0].input;
    const int parms = inputs[1].input;
    EXPECT_EQ(m_rig.Info(synth, main, kText, 0xFFFD).name, "Synth One");
    // Programs have no prompt item and count from 0: three programs give a highest item of 2,
    // which is "Lead".
    EXPECT_EQ(m_rig.Info(synth, main, kSelector, 0xFFFD).maxItem, 2);
    EXPECT_EQ(m_rig.Item(synth, main, 0xFFFD, 2).text, "Lead");
    EXPECT_EQ(m_rig.Info(synth, main, kSelector, 0xFFFC).name, "Unload PlugIn");
    CMessage cutoff = m_rig.Info(synth, parms, kModifier, 0xFFFD);
    EXPECT_EQ(cutoff.name, "Cutoff");
    EXPECT_EQ(cutoff.low, "Min");
    EXPECT_EQ(cutoff.high, "Max");
    // Parameter controls count down from 0xFFFD, so parameter 2 is 0xFFFB.
    EXPECT_EQ(m_rig.Info(synth, parms, kModifier, 0xFFFB).name, "Mode");
    CMessage gain = m_rig.Value(synth, parms, kModifier, 0xFFFC);
    EXPECT_EQ(gain.value, 16384);  // 0.25 × 65535 = 16383.75
    // The text scales the value into the segment, -12 + 0.25 × 24 = -6.0, then adds a blank and
    // the label.
    EXPECT_EQ(gain.text, "-6.0 dB");
    EXPECT_EQ(m_rig.Value(synth, parms, kModifier, 0xFFFB).text, "Off");  // no label, no blank
    // Compares with the text worked out from the host's own state, so both sides must agree on
    // more than a literal.
    EXPECT_EQ(m_rig.Value(synth, parms, kModifier, 0xFFFD).text, ParameterText(HostParameter(kKeys, 0, 0)));

    // A host that sends InitUserExit again gets the running state, not a second network side.
    int64_t again = 0;
    m_rig.m_host.RunOnHostThread([&] { again = m_rig.m_host.Dispatch(OpInitUserExit); });
    EXPECT_EQ(again, 1);
    EXPECT_EQ(CPNS::Testing::LiveInstances(), 1);
    // The repeated call must not have declared the tree a second time or dropped devices.
    EXPECT_EQ(m_rig.Devices().size(), devices.size());
}

TEST_P(Stories, TempoSetRemotelyAbsoluteAndRelativeAndInTheHost) {
    // Notice count and time are both taken before sending, because NoticesWithin uses them later
    // to tell whether the host's notice arrived in time to merge with the echo.
    const std::size_t noticesBefore = m_rig.NoticeCount();
    const auto sent = Clock::now();
    m_rig.m_controller.SendModifier(m_engine, m_engineIn, 0xFFFD, 0, 32768, false);
    std::optional<CMessage> echo = m_rig.WaitRefresh(m_engine, m_engineIn, kModifier, 0xFFFD);
    ASSERT_TRUE(echo);
    EXPECT_GE(Clock::now() - sent, 15ms);  // after the merge window
    ASSERT_EQ(m_rig.Orders(OpTempo).size(), 1u);
    // 32768 / 65535 × 280 + 1 is about 141.002; the order carries it rounded to a tenth, which
    // makes the exact comparison possible.
    EXPECT_EQ(std::get<double>(m_rig.Orders(OpTempo)[0].record), 141.0);
    EXPECT_EQ(m_rig.HostState().tempo, 141.0);
    EXPECT_EQ(echo->value, TempoRaw(141.0));
    EXPECT_EQ(echo->text, "141.0");
    // The host's own notice of the order merged with the echo.
    std::vector<CMessage> more = m_rig.Drain(CRig::RefreshOf(m_engine, m_engineIn, kModifier, 0xFFFD));
    // On a slow machine the notice may miss the window and cause a second refresh of its own, so
    // silence is demanded only when the timing allowed a merge.
    if (m_rig.NoticesWithin(noticesBefore, sent)) {
        EXPECT_TRUE(more.empty());
    }

    // The last argument makes the value relative: 1000 is added to the raw position of the current
    // tempo.
    m_rig.m_controller.SendModifier(m_engine, m_engineIn, 0xFFFD, 0, 1000, true);
    echo = m_rig.WaitRefresh(m_engine, m_engineIn, kModifier, 0xFFFD);
    ASSERT_TRUE(echo);
    // 141 BPM sits at half the range; 1000 steps more give about 145.27, which rounds to 145.3.
    const double moved = std::nearbyint(((TempoRaw(141.0) + 1000) / 65535.0 * 280.0 + 1.0) * 10.0) / 10.0;
    EXPECT_EQ(moved, 145.3);
    EXPECT_EQ(m_rig.HostState().tempo, moved);
    EXPECT_EQ(echo->value, TempoRaw(moved));
    EXPECT_EQ(echo->text, "145.3");

    // Relative steps past either end of the range hold at the end.
    m_rig.m_controller.SendModifier(m_engine, m_engineIn, 0xFFFD, 0, -32768, true);
    // From 145.3, at about raw 33774, the first step leaves about 1006 and the second would go
    // below 0, so it stops at raw 0, which is 1.0 BPM.
    m_rig.m_controller.SendModifier(m_engine, m_engineIn, 0xFFFD, 0, -32768, true);
    echo = m_rig.WaitRefresh(m_engine, m_engineIn, kModifier, 0xFFFD);
    ASSERT_TRUE(echo);
    // The refresh may already come after the first of the two steps, so the state is read only
    // once both orders are in: one absolute, one relative and these two.
    ASSERT_TRUE(m_rig.WaitOrders(OpTempo, 4));
    EXPECT_EQ(m_rig.HostState().tempo, 1.0);
    // Removes a refresh left over from the second step, which the first wait in the loop below
    // could otherwise take for its own.
    m_rig.Drain(CRig::RefreshOf(m_engine, m_engineIn, kModifier, 0xFFFD));

    // Changes in the host, inside and outside the range the scale covers.
    struct Case {
        double bpm;
        int raw;
        const char* text;
    };
    // The raw value is held to the range while the text shows the true tempo: 300 lies above the
    // top of 281 and gives 65535, 0.5 lies below 1 and gives 0. For 90, 89 / 280 × 65535 =
    // 20830.77 is cut, not rounded, to 20830.
    for (const Case& c : {Case{90.0, 20830, "90.0"}, Case{300.0, 65535, "300.0"}, Case{0.5, 0, "0.5"}}) {
        // The model fills the batch with the notices its change causes; a null result means it
        // accepted the change.
        ASSERT_EQ(m_rig.Act([&](CNoticeBatch& n) { return m_rig.m_model.SetTempo(c.bpm, n); }), nullptr);
        echo = m_rig.WaitRefresh(m_engine, m_engineIn, kModifier, 0xFFFD);
        ASSERT_TRUE(echo) << c.bpm;
        EXPECT_EQ(echo->value, c.raw) << c.bpm;
        EXPECT_EQ(echo->text, c.text) << c.bpm;
    }
    EXPECT_EQ(m_rig.Orders(OpTempo).size(), 4u);  // the host's changes sent no order
}

TEST_P(Stories, BankSwitchesFromBothSides) {
    const std::size_t noticesBefore = m_rig.NoticeCount();
    const auto sent = Clock::now();
    // 49151 is three quarters of the range, the place of bank 3 when the indexes run from 0 to 4.
    m_rig.m_controller.SendModifier(m_keys, m_keysIn, 0xFFFD, 0, 49151, false);
    std::optional<CMessage> echo = m_rig.WaitRefresh(m_keys, m_keysIn, kModifier, 0xFFFD);
    ASSERT_TRUE(echo);
    std::vector<CHostCall> orders = m_rig.Orders(OpSelectBank);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(std::get<PairRecord>(orders[0].record).track, kKeys);
    EXPECT_EQ(std::get<PairRecord>(orders[0].record).second, 3);
    EXPECT_EQ(m_rig.HostState().tracks[kKeys].currentBank, 3);
    EXPECT_EQ(echo->value, BankRaw(3, 5));
    EXPECT_EQ(echo->text, "D");
    std::vector<CMessage> more = m_rig.Drain(CRig::RefreshOf(m_keys, m_keysIn, kModifier, 0xFFFD));
    // As with the tempo, a second refresh is allowed if the host's notice came too late to merge.
    if (m_rig.NoticesWithin(noticesBefore, sent)) {
        EXPECT_TRUE(more.empty());
    }

    ASSERT_EQ(m_rig.Act([&](CNoticeBatch& n) { return m_rig.m_model.SelectBank(kKeys, 0, n); }), nullptr);
    echo = m_rig.WaitRefresh(m_keys, m_keysIn, kModifier, 0xFFFD);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->value, 0);
    EXPECT_EQ(echo->text, "A");

    // A track of one bank: every value means bank 0, which it has already; the other track stays quiet.
    CMessage kit = m_rig.Value(m_drums, m_drumsIn, kModifier, 0xFFFD);
    EXPECT_EQ(kit.value, 0);
    EXPECT_EQ(kit.text, "Kit");
    m_rig.m_controller.SendModifier(m_drums, m_drumsIn, 0xFFFD, 0, 40000, false);
    // The controller sent 40000 but is told 0, so its control returns to where the bank really is.
    echo = m_rig.WaitRefresh(m_drums, m_drumsIn, kModifier, 0xFFFD);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->value, 0);
    EXPECT_EQ(echo->text, "Kit");
    // The one order is the earlier one for Keys; selecting the bank a track already has sends
    // none.
    EXPECT_EQ(m_rig.Orders(OpSelectBank).size(), 1u);
    // Selecting the current bank in the host still leads to a refresh of that track, and to none
    // on Keys.
    ASSERT_EQ(m_rig.Act([&](CNoticeBatch& n) { return m_rig.m_model.SelectBank(kDrums, 0, n); }), nullptr);
    ASSERT_TRUE(m_rig.WaitRefresh(m_drums, m_drumsIn, kModifier, 0xFFFD));
    EXPECT_TRUE(m_rig.Drain(CRig::RefreshOf(m_keys, m_keysIn, kModifier, 0xFFFD)).empty());
}

TEST_P(Stories, PerformanceSwitchesFromBothSidesRedeclareTheTreeOnce) {
    // Both device numbers are read before the switch: the one on Drums must survive it, the one on
    // Keys must not.
    const int drumsSynth = m_rig.Dev(PlugInSub(kDrums, 0));
    const int oldFirst = m_rig.Dev(PlugInSub(kKeys, 0));

    m_rig.m_controller.SendSelector(m_keys, m_keysIn, 0xFFFD, 0, 2);  // item 2: performance 1, "Chorus"
    ASSERT_TRUE(m_rig.WaitOrders(OpSelectPerformance, 1));
    std::vector<CHostCall> orders = m_rig.Orders(OpSelectPerformance);
    EXPECT_EQ(std::get<PairRecord>(orders[0].record).track, kKeys);
    EXPECT_EQ(std::get<PairRecord>(orders[0].record).second, 1);
    ASSERT_TRUE(m_rig.WaitPush(CRig::IsDeclared));
    m_rig.Settle();
    // The wait above consumed the first redeclaration, so anything drained here is a second one.
    // Settling first gives late notices the time to cause it.
    EXPECT_TRUE(m_rig.Drain(CRig::IsDeclared, 100ms).empty()) << "more than one redeclaration";

    EXPECT_EQ(m_rig.ChildSubs(TrackSub(kKeys)), (std::vector<int>{PlugInSub(kKeys, 0)}));
    const int first = m_rig.Dev(PlugInSub(kKeys, 0));
    EXPECT_NE(first, oldFirst);  // a new device for the new chain
    std::vector<CMessage> inputs = m_rig.Inputs(first);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].name, "Echo In");
    EXPECT_EQ(m_rig.Info(first, inputs[1].input, kModifier, 0xFFFD).name, "Time");
    EXPECT_EQ(m_rig.Dev(PlugInSub(kDrums, 0)), drumsSynth);  // the other track untouched
    std::vector<CMessage> refreshes = m_rig.Drain(CRig::RefreshOf(m_keys, m_keysIn, kSelector, 0xFFFD));
    // The switch may refresh the selector more than once; only the last refresh has to show the
    // final state.
    ASSERT_FALSE(refreshes.empty());
    EXPECT_EQ(refreshes.back().value, 2);
    EXPECT_EQ(refreshes.back().text, "Chorus");
    CMessage current = m_rig.Value(m_keys, m_keysIn, kSelector, 0xFFFD);
    EXPECT_EQ(current.value, 2);

    // The same switch made in the host goes back to the chain of two, again with a single
    // redeclaration and, as the last check shows, without a further order.
    ASSERT_EQ(m_rig.Act([&](CNoticeBatch& n) { return m_rig.m_model.SelectPerformance(kKeys, 0, n); }),
              nullptr);
    ASSERT_TRUE(m_rig.WaitPush(CRig::IsDeclared));
    m_rig.Settle();
    EXPECT_TRUE(m_rig.Drain(CRig::IsDeclared, 100ms).empty()) << "more than one redeclaration";
    EXPECT_EQ(m_rig.ChildSubs(TrackSub(kKeys)), (std::vector<int>{PlugInSub(kKeys, 0), PlugInSub(kKeys, 1)}));
    EXPECT_EQ(m_rig.Inputs(m_rig.Dev(PlugInSub(kKeys, 0)))[0].name, "Synth In");
    refreshes = m_rig.Drain(CRig::RefreshOf(m_keys, m_keysIn, kSelector, 0xFFFD));
    ASSERT_FALSE(refreshes.empty());
    EXPECT_EQ(refreshes.back().value, 1);
    EXPECT_EQ(refreshes.back().text, "Verse");
    EXPECT_EQ(m_rig.Orders(OpSelectPerformance).size(), 1u);
}

TEST_P(Stories, PlugInsLoadedFromTheSelectorAndUnloadedFromTheirOwn) {
    struct Case {
        int item;
        const char* key;
        std::size_t inputs;
    };
    // Orders of both rounds stay recorded, so the expected count grows with each load.
    int loads = 0;
    // The meter has no parameters and therefore only its main input; the synth has a second one,
    // "Parameters".
    for (const Case& c : {Case{kLoadableMeter, "meter", 1}, Case{kLoadableSynth, "synth", 2}}) {
        SCOPED_TRACE(c.key);
        m_rig.m_controller.SendSelector(m_drums, m_drumsIn, 0xFFFC, 0, c.item);
        // The selector shows its prompt again at once.
        std::optional<CMessage> prompt = m_rig.WaitRefresh(m_drums, m_drumsIn, kSelector, 0xFFFC);
        ASSERT_TRUE(prompt);
        EXPECT_EQ(prompt->value, 0);
        EXPECT_EQ(prompt->text, "Select PlugIn to be loaded");
        ASSERT_TRUE(m_rig.WaitOrders(OpLoadPlugIn, ++loads));
        // The latest order belongs to this round; earlier ones stay in front of it.
        const PlugInEntryRecord order = std::get<PlugInEntryRecord>(m_rig.Orders(OpLoadPlugIn).back().record);
        EXPECT_EQ(order.first, kDrums);
        EXPECT_EQ(std::string(FieldText(order.key)), c.key);
        ASSERT_TRUE(m_rig.WaitPush(CRig::IsDeclared));
        m_rig.Settle();
        EXPECT_TRUE(m_rig.Drain(CRig::IsDeclared, 100ms).empty());

        // The host put it at the first free position, 1.
        std::optional<CMessage> loaded = m_rig.DeviceBySub(PlugInSub(kDrums, 1));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->name, "PlugIn 1");
        std::vector<CMessage> inputs = m_rig.Inputs(loaded->dev);
        ASSERT_EQ(inputs.size(), c.inputs);
        // The unload selector keeps control 0xFFFC even for the meter, which has no programs to
        // select.
        CMessage unload = m_rig.Info(loaded->dev, inputs[0].input, kSelector, 0xFFFC);
        ASSERT_EQ(unload.name, "Unload PlugIn");
        EXPECT_EQ(m_rig.Item(loaded->dev, inputs[0].input, 0xFFFC, 0).text, "Unload now");

        // In the immediate mode the host reports the unload from inside the selector's own handler.
        m_rig.m_controller.SendSelector(loaded->dev, inputs[0].input, 0xFFFC, 0, 0);
        // The device is matched by its own number, so the deletion of another device would not end
        // the wait.
        std::optional<CMessage> deleted = m_rig.WaitPush(
            [&](const CMessage& m) { return m.type == Type::Deleted && m.dev == loaded->dev; });
        ASSERT_TRUE(deleted);
        std::vector<CHostCall> unloads = m_rig.Orders(OpUnloadPlugIn);
        ASSERT_FALSE(unloads.empty());
        EXPECT_EQ(std::get<PairRecord>(unloads.back().record).track, kDrums);
        EXPECT_EQ(std::get<PairRecord>(unloads.back().record).second, 1);
        // One redeclaration for the one unload, and not of a tree that still holds the device that goes.
        m_rig.Settle();
        std::vector<CMessage> declared = m_rig.Drain(CRig::IsDeclared, 100ms);
        EXPECT_EQ(declared.size(), 1u) << "redeclarations for one unload";
        EXPECT_EQ(m_rig.ChildSubs(TrackSub(kDrums)), (std::vector<int>{PlugInSub(kDrums, 0)}));
        // Unloading empties the slot but keeps it in the chain: at(1) must still succeed. The next
        // round then loads into position 1 again.
        EXPECT_FALSE(m_rig.HostState().tracks[kDrums].Chain().at(1).has_value());
    }
    // The module goes on answering and taking changes.
    EXPECT_EQ(m_rig.Value(m_drums, m_drumsIn, kModifier, 0xFFFD).text, "Kit");
    const int synth = m_rig.Dev(PlugInSub(kDrums, 0));
    const int parms = m_rig.Input(synth, "Parameters");
    // A change on the plug-in that stayed shows that the unloads did not disturb its device or its
    // parameters.
    m_rig.m_controller.SendModifier(synth, parms, 0xFFFD, 0, 100, false);
    ASSERT_TRUE(m_rig.WaitRefresh(synth, parms, kModifier, 0xFFFD));
}

TEST_P(Stories, ProgramsSelectedFromBothSides) {
    const int synth = m_rig.Dev(PlugInSub(kKeys, 0));
    const int main = m_rig.Input(synth, "Synth In");
    ASSERT_GE(main, 0);
    EXPECT_EQ(m_rig.Value(synth, main, kSelector, 0xFFFD).text, "Init");

    m_rig.m_controller.SendSelector(synth, main, 0xFFFD, 0, 2);
    std::optional<CMessage> echo = m_rig.WaitRefresh(synth, main, kSelector, 0xFFFD);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->value, 2);
    EXPECT_EQ(echo->text, "Lead");
    std::vector<CHostCall> orders = m_rig.Orders(OpSelectProgram);
    ASSERT_EQ(orders.size(), 1u);
    const TripleRecord order = std::get<TripleRecord>(orders[0].record);
    EXPECT_EQ(order.track, kKeys);
    EXPECT_EQ(order.position, 0);
    // Program items carry no offset: item 2 is program 2, unlike the performance selector, where
    // item 2 is performance 1.
    EXPECT_EQ(order.third, 2);
    EXPECT_EQ(m_rig.HostState().tracks[kKeys].Chain()[0]->currentProgram, 2);
    // Late refreshes for program 2 are waited out and thrown away, or the wait after the host's
    // change could return one of them instead of "Pad".
    m_rig.Settle();
    m_rig.m_controller.TakeAll();

    ASSERT_EQ(m_rig.Act([&](CNoticeBatch& n) { return m_rig.m_model.SelectProgram(kKeys, 0, 1, n); }),
              nullptr);
    echo = m_rig.WaitRefresh(synth, main, kSelector, 0xFFFD);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->value, 1);
    EXPECT_EQ(echo->text, "Pad");
    // The value read on request must agree with the one pushed.
    EXPECT_EQ(m_rig.Value(synth, main, kSelector, 0xFFFD).value, 1);
}

TEST_P(Stories, ParametersTurnedRemotelyMergeAndEchoTheHostsText) {
    const int synth = m_rig.Dev(PlugInSub(kKeys, 0));
    const int parms = m_rig.Input(synth, "Parameters");
    ASSERT_GE(parms, 0);
    const auto cutoff = CRig::RefreshOf(synth, parms, kModifier, 0xFFFD);

    const auto sent = Clock::now();
    // Sent without waiting in between, so that the three changes can fall into one merge window.
    for (int raw : {1000, 2000, 3000}) {
        m_rig.m_controller.SendModifier(synth, parms, 0xFFFD, 0, raw, false);
    }
    std::optional<CMessage> echo = m_rig.WaitPush(cutoff);
    ASSERT_TRUE(echo);
    EXPECT_GE(Clock::now() - sent, 15ms);
    std::vector<CMessage> more = m_rig.Drain(cutoff);
    m_rig.Settle();
    std::vector<CHostCall> orders = m_rig.Orders(OpSetParameter);
    // Merging concerns the refreshes only: each change still reaches the host as its own order, in
    // the order sent.
    ASSERT_EQ(orders.size(), 3u);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const auto& order = std::get<ParameterValueRecord>(orders[i].record);
        EXPECT_EQ(order.track, kKeys);
        EXPECT_EQ(order.position, 0);
        EXPECT_EQ(order.index, 0);
        // The expected value uses the same division as the conversion from raw, so the doubles
        // match exactly.
        EXPECT_EQ(order.value, (1000.0 * static_cast<double>(i + 1)) / 65535.0);
    }
    // If the changes spread over several windows, only the last refresh must show the final value.
    const CMessage last = more.empty() ? *echo : more.back();
    EXPECT_EQ(last.value, 3000);
    EXPECT_EQ(last.text, ParameterText(HostParameter(kKeys, 0, 0)));
    // 3000 / 65535 × 1000 = 45.78, shown without decimals as 46.
    EXPECT_EQ(last.text, "46 Hz");
    // One refresh for the three, when the three orders and their notices fell inside one window.
    ASSERT_EQ(m_rig.NoticeCount(), 3u);
    if (m_rig.NoticesWithin(0, sent)) {
        EXPECT_TRUE(more.empty()) << more.size() + 1 << " refreshes for three changes in one window";
    }

    m_rig.m_controller.SendModifier(synth, parms, 0xFFFD, 0, 100, true);
    echo = m_rig.WaitPush(cutoff);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->value, 3100);
    ASSERT_TRUE(m_rig.WaitOrders(OpSetParameter, 4));
    // The relative step is resolved before the order goes out: the host receives the absolute
    // value, 3000 + 100 = 3100 over 65535.
    EXPECT_EQ(std::get<ParameterValueRecord>(m_rig.Orders(OpSetParameter)[3].record).value, 3100.0 / 65535.0);

    // The host's own changes, with the display text and label it shows at the new value.
    struct Case {
        int index;
        double value;
        int raw;
        const char* text;
    };
    // Parameters round to the nearest raw value: 0.75 × 65535 = 49151.25 gives 49151, and -12 +
    // 0.75 × 24 = 6.0 dB. Values outside 0 to 1 are held at the ends of the raw range; their null
    // text means that only the comparison with the host's text applies.
    for (const Case& c : {Case{1, 0.75, 49151, "6.0 dB"}, Case{2, 1.0, 65535, "On"},
                          Case{1, 1.5, 65535, nullptr}, Case{1, -0.5, 0, nullptr}}) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(m_rig.Act([&](CNoticeBatch& n) {
            return m_rig.m_model.SetParameter(kKeys, 0, c.index, c.value, n);
        }),
                  nullptr);
        echo = m_rig.WaitRefresh(synth, parms, kModifier, 0xFFFD - c.index);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->value, c.raw);
        EXPECT_EQ(echo->text, ParameterText(HostParameter(kKeys, 0, c.index)));
        if (c.text != nullptr) {
            EXPECT_EQ(echo->text, c.text);
        }
    }
    // A notice of a value the controller has already leaves the network quiet.
    ASSERT_EQ(m_rig.Act([&](CNoticeBatch& n) { return m_rig.m_model.SetParameter(kKeys, 0, 2, 1.0, n); }),
              nullptr);
    // 0xFFFB is "Mode", which the loop above already set to 1.0, so setting it again changes
    // nothing.
    EXPECT_TRUE(m_rig.Drain(CRig::RefreshOf(synth, parms, kModifier, 0xFFFB)).empty());
    EXPECT_EQ(m_rig.Orders(OpSetParameter).size(), 4u);
}

TEST_P(Stories, LearningAnnouncesWhileGlobalLearningIsOn) {
    const int synth = m_rig.Dev(PlugInSub(kKeys, 0));
    const int parms = m_rig.Input(synth, "Parameters");
    const auto announcement = [](const CMessage& m) {
        return m.type == Type::InputMessage && m.code == kLearningMessage;
    };
    // Matches one control only, so that an announcement for another control does not end the wait.
    // The inner lambda copies dev and control because it is used after this call has returned.
    const auto announcementOf = [](int dev, int control) {
        return [=](const CMessage& m) {
            return m.type == Type::InputMessage && m.code == kLearningMessage && m.dev == dev &&
                   m.control == control;
        };
    };

    m_rig.m_controller.SendSignal(kLearningSignal, 1);
    // Without this wait the parameter change could be handled before learning is on and would not
    // be announced.
    ASSERT_TRUE(WaitLearning(true));
    m_rig.m_controller.SendModifier(synth, parms, 0xFFFC, 0, 20000, false);
    std::optional<CMessage> learned = m_rig.WaitPush(announcementOf(synth, 0xFFFC));
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->dev, synth);
    EXPECT_EQ(learned->input, parms);
    EXPECT_EQ(learned->control, 0xFFFC);
    EXPECT_EQ(learned->index, 0);
    // The text joins the name of the input and the name of the control.
    EXPECT_EQ(learned->text, "Parameters/Gain");

    m_rig.m_controller.SendSignal(kLearningSignal, 1);  // renews the lease on a slow machine
    // A change made in the host is announced just like one sent by the controller.
    ASSERT_EQ(m_rig.Act([&](CNoticeBatch& n) { return m_rig.m_model.SetTempo(99.0, n); }), nullptr);
    learned = m_rig.WaitPush(announcementOf(m_engine, 0xFFFD));
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->dev, m_engine);
    EXPECT_EQ(learned->control, 0xFFFD);
    EXPECT_EQ(learned->text, "Engine/BPM");

    m_rig.m_controller.SendSignal(kLearningSignal, 1);
    m_rig.m_controller.SendModifier(m_keys, m_keysIn, 0xFFFD, 0, 0, false);
    learned = m_rig.WaitPush(announcementOf(m_keys, 0xFFFD));
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->text, "Keys/Bank");

    m_rig.m_controller.SendSignal(kLearningSignal, 0);
    // Learning must be seen to end before the buffer is emptied, or an announcement still on its
    // way could fail the last check.
    ASSERT_TRUE(WaitLearning(false));
    m_rig.m_controller.TakeAll();
    m_rig.m_controller.SendModifier(synth, parms, 0xFFFC, 0, 30000, false);
    // The refresh shows that the change was handled, which gives the missing announcement its
    // meaning.
    ASSERT_TRUE(m_rig.WaitRefresh(synth, parms, kModifier, 0xFFFC));
    EXPECT_TRUE(m_rig.Drain(announcement).empty());
}

// Runs every story once per report mode; ModeName supplies the suffix that tells the two runs
// apart.
INSTANTIATE_TEST_SUITE_P(Modes, Stories, testing::Values(CReportMode::Posted, CReportMode::Immediate),
                         ModeName);

}  // namespace
}  // namespace e2e
