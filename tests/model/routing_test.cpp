// The host's notices about tracks and plug-ins: before the engine runs, for numbers without a device of
// their own, for positions taken or empty, and under the engine lock.
#include <atomic>
#include <functional>
#include <thread>

#include "core_access.h"
#include "model_fixture.h"
#include "scripted_model.h"

namespace model_test {
namespace {

using RoutingTest = ModelTest;

bool IsNumberedTrack(int32_t track) {
    return track >= 0 && track <= 254;
}

// One notice as the host sends it: its opcode and a record (or track number) built for a track and a second
// number (position or performance).
struct CNotice {
    const char* name;
    bool usesSecond;
    std::function<int64_t(CSimHost&, int32_t track, int32_t second)> send;
};

const CNotice kNotices[] = {
    {"Tempo", false,
     [](CSimHost& h, int32_t, int32_t) {
         double bpm = 99.0;
         return h.Dispatch(OpTempo, &bpm);
     }},
    {"CurrentPerformance", false,
     [](CSimHost& h, int32_t t, int32_t) { return h.Dispatch(OpCurrentPerformance, int64_t{t}); }},
    {"SelectPerformance", false,
     [](CSimHost& h, int32_t t, int32_t s) {
         PairRecord r{t, s};
         return h.Dispatch(OpSelectPerformance, &r);
     }},
    {"PlugInCount", false,
     [](CSimHost& h, int32_t t, int32_t) { return h.Dispatch(OpPlugInCount, int64_t{t}); }},
    {"LoadPlugIn", true,
     [](CSimHost& h, int32_t t, int32_t s) {
         PairRecord r{t, s};
         return h.Dispatch(OpLoadPlugIn, &r);
     }},
    {"UnloadPlugIn", true,
     [](CSimHost& h, int32_t t, int32_t s) {
         PairRecord r{t, s};
         return h.Dispatch(OpUnloadPlugIn, &r);
     }},
    {"ParameterUpdate", true,
     [](CSimHost& h, int32_t t, int32_t s) {
         TripleRecord r{t, s, 0};
         return h.Dispatch(OpParameterUpdate, &r);
     }},
    {"CurrentBank", false,
     [](CSimHost& h, int32_t t, int32_t) { return h.Dispatch(OpCurrentBank, int64_t{t}); }},
    {"CurrentProgram", true,
     [](CSimHost& h, int32_t t, int32_t s) {
         PairRecord r{t, s};
         return h.Dispatch(OpCurrentProgram, &r);
     }},
};

// Before InitUserExit, and after one that could not start the engine, every notice answers 0 and asks the
// host nothing.
TEST(RoutingBeforeStart, EveryNoticeAnswersZeroWithoutAHostCall) {
    for (bool tryInit : {false, true}) {
        CScriptedModel host;
        host.SetResult(OpTrackCount, 2);
        host.SetResult(OpPlugInCount, 1);
        host.SetResult(OpPlugInPresent, 1);
        host.SetResult(OpProgramCount, 3);
        CSimHost sim(host);
        ASSERT_EQ(sim.Start(&UserExitInit), 1);
        if (tryInit) {
            CPNS::Testing::InjectFault(CPNS::Testing::Fault::CreateCHAI);
            EXPECT_EQ(sim.Dispatch(OpInitUserExit), 0);
            CPNS::Testing::ClearFaults();
        }
        for (const CNotice& notice : kNotices) {
            sim.Transcript().Clear();
            EXPECT_EQ(notice.send(sim, 0, 0), 0) << notice.name;
            EXPECT_TRUE(sim.Transcript().Requests().empty()) << notice.name;
        }
        EXPECT_EQ(sim.Unload(), 1);
    }
}

// Track numbers and positions past 254 (or negative) would wrap onto other devices' numbers: refused.
TEST_F(RoutingTest, NumbersWithoutADeviceOfTheirOwnAreRefused) {
    CHostData data = StandardHost();
    data.tracks[0].features = {{"TkBank", 1}};
    Boot(data);
    const auto before = Devices();
    for (const CNotice& notice : kNotices) {
        if (std::string(notice.name) == "Tempo") {
            continue;
        }
        for (auto [track, second] : {std::pair{255, 0}, std::pair{256, 0}, std::pair{-1, 0},
                                     std::pair{0, 255}, std::pair{0, 511}, std::pair{1, -1}}) {
            if (!notice.usesSecond && IsNumberedTrack(track)) {
                continue;
            }
            int64_t answer = -1;
            m_host->RunOnHostThread([&] { answer = notice.send(*m_host, track, second); });
            EXPECT_EQ(answer, 0) << notice.name << " " << track << "," << second;
        }
    }
    Quiet();
    EXPECT_EQ(Devices().size(), before.size());
    EXPECT_EQ(TrackOf(*m_host, 0).ChildCount(), 2);
    // AddPlugIn itself refuses them too, without asking the host.
    m_host->Transcript().Clear();
    m_host->RunOnHostThread([&] {
        EXPECT_FALSE(TrackOf(*m_host, 0).AddPlugIn(255, true));
        EXPECT_FALSE(TrackOf(*m_host, 0).AddPlugIn(-1, true));
        EXPECT_FALSE(TrackOf(*m_host, 0).RemovePlugIn(255, true));
    });
    EXPECT_TRUE(m_host->Transcript().Requests().empty());
}

TEST_F(RoutingTest, LoadOnATakenPositionAndUnloadOfAnEmptyOne) {
    Boot(StandardHost());
    m_host->RunOnHostThread([&] {
        PairRecord taken{0, 0};
        EXPECT_EQ(m_host->Dispatch(OpLoadPlugIn, &taken), 0);
        PairRecord empty{0, 1};
        EXPECT_EQ(m_host->Dispatch(OpUnloadPlugIn, &empty), 0);
        EXPECT_EQ(m_host->Dispatch(OpLoadPlugIn, &empty), 0);  // the host has nothing there
        PairRecord noTrack{7, 0};
        EXPECT_EQ(m_host->Dispatch(OpUnloadPlugIn, &noTrack), 0);
        EXPECT_EQ(m_host->Dispatch(OpCurrentBank, int64_t{7}), 0);
        EXPECT_EQ(m_host->Dispatch(OpPlugInCount, int64_t{0}), 1);
        PairRecord present{0, 2};
        EXPECT_EQ(m_host->Dispatch(OpUnloadPlugIn, &present), 1);
    });
    EXPECT_EQ(TrackOf(*m_host, 0).ChildCount(), 1);
}

// While another thread holds the engine lock, a notice waits for it before it touches the tree.
TEST_F(RoutingTest, NoticesWaitForTheEngineLock) {
    Boot(StandardHost());
    std::atomic<bool> answered{false};
    CCHAIUserExit& object = ObjectOf(*m_host);
    object.Lock();
    m_host->Post([&] {
        TripleRecord notice{1, 0, 0};
        m_host->Dispatch(OpParameterUpdate, &notice);
        answered = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(answered.load());
    object.UnLock();
    m_host->WaitIdle();
    EXPECT_TRUE(answered.load());
}

}  // namespace
}  // namespace model_test
