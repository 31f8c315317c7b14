// Host-side and remote changes at random from two threads for a few seconds, plug-ins loaded and unloaded
// meanwhile; once all is quiet, the last value the controller saw of every control equals the host's.
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "model/scaling.h"
#include "model_fixture.h"
#include "module_file.h"

namespace model_test {
namespace {

// Runs the tests against the module loaded from its file, once for each report mode.
class Soak : public ModelTest, public testing::WithParamInterface<CReportMode> {
  protected:
    void TearDown() override {
        // The order matters: the base class must finish with the host while the module's code is
        // still loaded, and only then may the module go.
        ModelTest::TearDown();
        m_module.reset();
    }
    std::unique_ptr<CModuleFile> m_module;
};

TEST_P(Soak, LastValuesSeenEqualTheHostsOnceQuiet) {
    m_module = std::make_unique<CModuleFile>(QV_MODULE_PATH);
    ASSERT_TRUE(m_module->IsLoaded()) << m_module->Error();
    Boot(StandardHost(), GetParam(), m_module->Entry());
    // Device and input numbers are looked up once, before the threads start. None of these devices
    // is unloaded during the run, so the numbers stay valid to the end.
    const int root = Dev(0);
    const int engine = In(root);
    const int drums = Dev(0x100);
    const int drumsIn = In(drums);
    const int syn = Dev(0x201);
    const int synMain = In(syn, 0);
    const int synParms = In(syn, 1);

    std::atomic<bool> stop{false};
    std::thread host([&] {
        // Fixed seeds repeat each thread's sequence of choices, but how the two threads interleave
        // still differs from run to run.
        std::mt19937 random(7);
        while (!stop.load()) {
            switch (random() % 7) {
                case 0:
                    // Gives 1.0 to 280.9 in steps of 0.1, inside the 1..281 that the raw tempo
                    // scale covers.
                    m_host->Act(
                        [&](CNoticeBatch& n) { return m_model->SetTempo(1.0 + random() % 2800 / 10.0, n); });
                    break;
                // Two of the seven cases lead here, so parameters change twice as often as
                // anything else.
                case 1:
                case 2:
                    m_host->Act([&](CNoticeBatch& n) {
                        return m_model->SetParameter(1, 0, static_cast<int32_t>(random() % 3),
                                                     (random() % 1001) / 1000.0, n);
                    });
                    break;
                case 3:
                    m_host->Act([&](CNoticeBatch& n) {
                        return m_model->SelectBank(0, static_cast<int32_t>(random() % 5), n);
                    });
                    break;
                case 4:
                    m_host->Act([&](CNoticeBatch& n) {
                        return m_model->SelectProgram(1, 0, static_cast<int32_t>(random() % 4), n);
                    });
                    break;
                case 5:
                    // Loads and unloads aim at the same place, track 0 position 1, and may come
                    // several times in a row, so their results are not checked.
                    m_host->Act([&](CNoticeBatch& n) { return m_model->LoadPlugIn(0, "fx", 1, n); });
                    break;
                default:
                    m_host->Act([&](CNoticeBatch& n) { return m_model->UnloadPlugIn(0, 1, n); });
                    break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
    });
    std::thread remote([&] {
        std::mt19937 random(11);
        CController ctl;  // a second controller, so the first one's inbox holds pushes only
        while (!stop.load()) {
            // About a third of the turns are relative, from -2000 to 2000. The others are absolute
            // and cover all 16 bits.
            const bool relative = random() % 3 == 0;
            const int value =
                relative ? static_cast<int>(random() % 4001) - 2000 : static_cast<int>(random() % 65536);
            switch (random() % 5) {
                case 0:
                    ctl.SendModifier(root, engine, 0xFFFD, 0, value, relative);
                    break;
                case 1:
                case 2:
                    ctl.SendModifier(syn, synParms, 0xFFFD - static_cast<int>(random() % 3), 0, value,
                                     relative);
                    break;
                case 3:
                    ctl.SendModifier(drums, drumsIn, 0xFFFD, 0, value, relative);
                    break;
                default:
                    // Only the program selector is turned. Its neighbour 0xFFFC would unload the
                    // plug-in whose values are compared below.
                    ctl.SendSelector(syn, synMain, 0xFFFD, 0, static_cast<int>(random() % 4));
                    break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    });
    std::this_thread::sleep_for(3s);
    // Both threads must have ended before the wait for quiet, or new changes could follow it.
    stop = true;
    host.join();
    remote.join();
    Quiet();
    // The pause and second wait catch work that only starts after the first quiet moment.
    std::this_thread::sleep_for(300ms);
    Quiet();

    std::map<std::tuple<int, int, int, int>, CMessage> last;
    for (const CMessage& m : m_ctl->TakeAll()) {
        if (m.type == Type::Refresh) {
            // Later refreshes overwrite earlier ones of the same control, so the last one seen
            // remains.
            last[{m.dev, m.input, m.kind, m.control}] = m;
        }
    }
    const CHostData state = m_model->Snapshot();
    // Null means the control was never refreshed. The pointer refers into the map, which is not
    // changed any more.
    auto seen = [&](int dev, int input, int kind, int control) -> const CMessage* {
        auto found = last.find({dev, input, kind, control});
        return found != last.end() ? &found->second : nullptr;
    };
    int compared = 0;
    if (const CMessage* m = seen(root, engine, kModifier, 0xFFFD)) {
        EXPECT_EQ(m->value, scaling::TempoToRaw(state.tempo));
        ++compared;
    }
    if (const CMessage* m = seen(drums, drumsIn, kModifier, 0xFFFD)) {
        // The 5 is the number of banks on this track, so bank 2, for example, is expected as raw
        // 32768.
        EXPECT_EQ(m->value, scaling::BankToRaw(state.tracks[0].currentBank, 5));
        ++compared;
    }
    const CHostPlugIn& plugIn = *state.tracks[1].chain[0];
    if (const CMessage* m = seen(syn, synMain, kSelector, 0xFFFD)) {
        EXPECT_EQ(m->value, plugIn.currentProgram);
        ++compared;
    }
    for (int i = 0; i < 3; ++i) {
        if (const CMessage* m = seen(syn, synParms, kModifier, 0xFFFD - i)) {
            EXPECT_EQ(m->value, scaling::ParameterToRaw(plugIn.parameters[static_cast<size_t>(i)].value))
                << i;
            ++compared;
        }
    }
    // Six controls can be compared: tempo, bank, program and three parameters. One may have had no
    // refresh; without this check, a run with no pushes at all would pass.
    EXPECT_GE(compared, 5);
    // And the values read now agree too.
    EXPECT_EQ(Value(root, engine, kModifier, 0xFFFD).value, scaling::TempoToRaw(state.tempo));
    EXPECT_EQ(Value(syn, synParms, kModifier, 0xFFFD).value,
              scaling::ParameterToRaw(plugIn.parameters[0].value));
    // Device 0x102 is track 0, position 1. Timing decides whether a load or an unload came last,
    // so the host's own chain says if it must exist.
    EXPECT_EQ(Devices().count(0x102), state.tracks[0].Chain()[1].has_value() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Soak, testing::Values(CReportMode::Posted, CReportMode::Immediate),
                         [](const auto& info) {
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

}  // namespace
}  // namespace model_test
