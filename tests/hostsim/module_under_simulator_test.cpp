// The built module loaded from its file under the host simulator: started, initialised, moved by the
// host's user, and unloaded, the way quorvantis-host runs it.
#include <gtest/gtest.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

#include "demo_model.h"
#include "module_file.h"
#include "sim_host.h"
#include "sim_model.h"

namespace {

class ModuleUnderSimulator : public testing::TestWithParam<CReportMode> {};

TEST_P(ModuleUnderSimulator, StartsTakesAHostChangeAndUnloads) {
    CModuleFile module(QV_MODULE_PATH);
    ASSERT_TRUE(module.IsLoaded()) << module.Error();
    CSimModel model(DemoModel());
    CSimHost host(model, GetParam());

    int64_t init = -1;
    host.RunOnHostThread([&] {
        ASSERT_EQ(host.Start(module.Entry()), 1);
        init = host.Dispatch(OpInitUserExit);
    });
    ASSERT_TRUE(host.IsAttached());
    EXPECT_TRUE(init == 0 || init == 1) << init;
    // The module asked for the host's version and its four texts, and the model answered them.
    std::vector<uint32_t> asked;
    for (const CHostCall& call : host.Transcript().Requests()) {
        asked.push_back(call.Number());
    }
    for (uint32_t number : {OpVersion, OpProductName, OpProductDescription, OpSerialNumber, OpEngineName}) {
        EXPECT_NE(std::find(asked.begin(), asked.end(), number), asked.end()) << number;
    }

    EXPECT_EQ(host.Act([&](CNoticeBatch& n) { return model.SetTempo(133.0, n); }), nullptr);
    std::vector<CSentNotice> notices = host.Transcript().Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].notice, CHostNotice::Tempo(133.0));
    EXPECT_EQ(notices[0].thread, host.HostThreadId());
    std::vector<std::string> traces = host.Transcript().TraceTexts();
    EXPECT_NE(std::find(traces.begin(), traces.end(), "UE: CCHAIUserExit::Dispatch(42) start\n"),
              traces.end());

    EXPECT_EQ(host.Unload(), 1);
    EXPECT_FALSE(host.IsAttached());
    EXPECT_EQ(host.Block().dispatch, nullptr);
    EXPECT_EQ(host.Transcript().TraceTexts().back(), "UE: Unload User Exit - no more traces\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, ModuleUnderSimulator,
                         testing::Values(CReportMode::Posted, CReportMode::Immediate),
                         [](const testing::TestParamInfo<CReportMode>& info) {
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

#ifdef _WIN32
// Unloading really takes the module and its network library out of the process: nothing of theirs (a
// thread, a thread's cleanup) holds them or runs on afterwards.
TEST(ModuleFile, UnloadedTheModuleAndItsLibraryAreGone) {
    for (CReportMode mode : {CReportMode::Posted, CReportMode::Immediate}) {
        {
            CModuleFile module(QV_MODULE_PATH);
            ASSERT_TRUE(module.IsLoaded()) << module.Error();
            CSimModel model(DemoModel());
            CSimHost host(model, mode);
            host.RunOnHostThread([&] {
                ASSERT_EQ(host.Start(module.Entry()), 1);
                host.Dispatch(OpInitUserExit);
            });
            EXPECT_EQ(host.Act([&](CNoticeBatch& n) { return model.SetTempo(99.0, n); }), nullptr);
            EXPECT_EQ(host.Unload(), 1);
        }
        EXPECT_EQ(GetModuleHandleA(QV_MODULE_PATH), nullptr);
        EXPECT_EQ(GetModuleHandleA("chai.dll"), nullptr);
    }
}
#endif

}  // namespace
