// Orders of the module carried out on the host model and reported with the host's notices, posted to the
// host thread or sent at once from inside the module's own host call; and the changes of the host's user.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "fake_module.h"
#include "host_records.h"
#include "sim_host.h"
#include "sim_model.h"
#include "test_model.h"

namespace {

using Notices = std::vector<CHostNotice>;

// Sends changes into a simulated host from both sides, as orders a fake module makes through host
// calls and as changes of the user through CSimHost::Act, and compares the notices that reach the
// fake with an expected list. A change alters the model and yields notices; in Posted mode the
// host thread dispatches them later, in Immediate mode an order's notices run on the caller's
// thread before the call returns. Tests on posted notices therefore wait before they look. A fake
// must exist before Start, because Entry attaches the one made last.
CHostNotice Pair(uint32_t opcode, int32_t track, int32_t second) {
    return CHostNotice::Pair(opcode, track, second);
}

// Builds the record for a load order. Position -1 asks for the first free position. A record can
// name its plug-in by key, with the id left at 0, or by id with an empty key; the table below uses
// both.
PlugInEntryRecord Entry(int32_t track, int32_t position, const char* key, uint32_t id = 0) {
    PlugInEntryRecord record{};
    record.first = track;
    record.second = position;
    WriteFieldText(record.key, key);
    record.id.number = id;
    return record;
}

// One order as the module sends it: its opcode word and a record that lives as long as the case.
struct COrder {
    // Shown through SCOPED_TRACE, so a failure inside the shared loop tells which order it belongs
    // to.
    const char* name;
    // Takes the module as an argument because the table is built before the module that will send
    // the order exists.
    std::function<int64_t(CFakeModule&)> send;
    // 1 when the host carried the order out, 0 when it refused.
    int64_t answer;
    // The exact notices in their order. An empty list also means the model must be left equal to
    // TestModel().
    Notices notices;
    // Looks at the model after the order; null where the answer and the notices are enough.
    std::function<void(const CHostData&)> check;
};

// The orders rely on the shape of TestModel(): track 0 has a plug-in with two parameters and two
// programs at position 0, an empty position 1, and two banks; track 1 has one plug-in and no
// banks. Index 2 is thus the first one out of range for parameters, programs and banks.
std::vector<COrder> Orders() {
    // Keeps a copy of the record inside the returned function, since the host call receives just
    // its address as an integer. `mutable` makes that copy writable.
    auto set = [](uint32_t opcode, auto record) {
        return
            [opcode, record](CFakeModule& module) mutable { return module.Call(opcode | FlagSet, &record); };
    };
    // Refused orders stand beside the accepted ones they resemble. An order's parameter value is
    // clamped, 3.0 to 1.0, but NaN has no nearest value and is refused. Some orders report more
    // than one notice: loading over a plug-in reports the unload first, and choosing a performance
    // reports the choice and then the new current performance.
    return {
        {"SetParameter",
         set(OpSetParameter, ParameterValueRecord{0, 0, 1, 0, 0.75}),
         1,
         {CHostNotice::ParameterUpdate(0, 0, 1)},
         [](const CHostData& d) { EXPECT_EQ(d.tracks[0].Chain()[0]->parameters[1].value, 0.75); }},
        {"SetParameter above 1 is kept at 1",
         set(OpSetParameter, ParameterValueRecord{0, 0, 0, 0, 3.0}),
         1,
         {CHostNotice::ParameterUpdate(0, 0, 0)},
         [](const CHostData& d) { EXPECT_EQ(d.tracks[0].Chain()[0]->parameters[0].value, 1.0); }},
        {"SetParameter NaN", set(OpSetParameter, ParameterValueRecord{0, 0, 0, 0, NAN}), 0, {}, nullptr},
        {"SetParameter of no parameter",
         set(OpSetParameter, ParameterValueRecord{0, 0, 2, 0, 0.5}),
         0,
         {},
         nullptr},
        {"SetParameter at an empty position",
         set(OpSetParameter, ParameterValueRecord{0, 1, 0, 0, 0.5}),
         0,
         {},
         nullptr},
        {"SelectProgram",
         set(OpSelectProgram, TripleRecord{0, 0, 0}),
         1,
         {Pair(OpCurrentProgram, 0, 0)},
         [](const CHostData& d) { EXPECT_EQ(d.tracks[0].Chain()[0]->currentProgram, 0); }},
        {"SelectProgram out of range", set(OpSelectProgram, TripleRecord{0, 0, 2}), 0, {}, nullptr},
        {"Tempo",
         set(OpTempo, 140.5),
         1,
         {CHostNotice::Tempo(140.5)},
         [](const CHostData& d) { EXPECT_EQ(d.tempo, 140.5); }},
        {"Tempo NaN", set(OpTempo, double(NAN)), 0, {}, nullptr},
        {"SelectBank",
         set(OpSelectBank, PairRecord{0, 0}),
         1,
         {CHostNotice::Track(OpCurrentBank, 0)},
         [](const CHostData& d) { EXPECT_EQ(d.tracks[0].currentBank, 0); }},
        {"SelectBank out of range", set(OpSelectBank, PairRecord{0, 2}), 0, {}, nullptr},
        {"SelectBank of a track without banks", set(OpSelectBank, PairRecord{1, 0}), 0, {}, nullptr},
        {"SelectPerformance",
         set(OpSelectPerformance, PairRecord{0, 1}),
         1,
         {Pair(OpSelectPerformance, 0, 1), CHostNotice::Track(OpCurrentPerformance, 0)},
         [](const CHostData& d) {
             EXPECT_EQ(d.tracks[0].currentPerformance, 1);
             // Chain() follows the current performance, so the same call now yields the other
             // performance's single plug-in. A failed ASSERT leaves just this lambda; the loop
             // goes on with the next order.
             ASSERT_EQ(d.tracks[0].Chain().size(), 1u);
             EXPECT_EQ(d.tracks[0].Chain()[0]->key, "c");
         }},
        {"SelectPerformance -1", set(OpSelectPerformance, PairRecord{0, -1}), 0, {}, nullptr},
        {"LoadPlugIn at the first free position",
         set(OpLoadPlugIn, Entry(0, -1, "c")),
         1,
         {Pair(OpLoadPlugIn, 0, 1)},
         [](const CHostData& d) { EXPECT_EQ(d.tracks[0].Chain()[1]->key, "c"); }},
        {"LoadPlugIn with no free position grows the chain",
         set(OpLoadPlugIn, Entry(1, -1, "a")),
         1,
         {Pair(OpLoadPlugIn, 1, 1)},
         [](const CHostData& d) { EXPECT_EQ(d.tracks[1].Chain().size(), 2u); }},
        {"LoadPlugIn past the end",
         set(OpLoadPlugIn, Entry(1, 4, "a")),
         1,
         {Pair(OpLoadPlugIn, 1, 4)},
         [](const CHostData& d) {
             // The chain had one position; loading at 4 stretches it to five and leaves 1 to 3
             // empty.
             ASSERT_EQ(d.tracks[1].Chain().size(), 5u);
             EXPECT_FALSE(d.tracks[1].Chain()[3].has_value());
         }},
        {"LoadPlugIn over a plug-in unloads it first",
         set(OpLoadPlugIn, Entry(0, 0, "c")),
         1,
         {Pair(OpUnloadPlugIn, 0, 0), Pair(OpLoadPlugIn, 0, 0)},
         [](const CHostData& d) { EXPECT_EQ(d.tracks[0].Chain()[0]->key, "c"); }},
        {"LoadPlugIn by its id alone",
         set(OpLoadPlugIn, Entry(0, 1, "", 0x43434343)),
         1,
         {Pair(OpLoadPlugIn, 0, 1)},
         nullptr},
        {"LoadPlugIn of an unknown key", set(OpLoadPlugIn, Entry(0, -1, "zz")), 0, {}, nullptr},
        {"LoadPlugIn into no track", set(OpLoadPlugIn, Entry(5, -1, "a")), 0, {}, nullptr},
        {"LoadPlugIn at -2", set(OpLoadPlugIn, Entry(0, -2, "a")), 0, {}, nullptr},
        {"UnloadPlugIn",
         set(OpUnloadPlugIn, PairRecord{0, 0}),
         1,
         {Pair(OpUnloadPlugIn, 0, 0)},
         [](const CHostData& d) {
             // Unloading empties the position but does not remove it, so the plug-ins behind it
             // would keep their positions.
             ASSERT_EQ(d.tracks[0].Chain().size(), 2u);
             EXPECT_FALSE(d.tracks[0].Chain()[0].has_value());
         }},
        {"UnloadPlugIn of an empty position", set(OpUnloadPlugIn, PairRecord{0, 1}), 0, {}, nullptr},
    };
}

class OrdersTest : public testing::TestWithParam<CReportMode> {
  protected:
    // A failed ASSERT here keeps the test body from running against a host that did not start.
    void SetUp() override { ASSERT_EQ(m_host.Start(&CFakeModule::Entry), 1); }

    // The order of these members matters. The host is built on the model and must come after it,
    // and as the last member it is destroyed first, while the model and the fake its thread may
    // use still exist.
    CSimModel m_model{TestModel()};
    CFakeModule m_module;
    CSimHost m_host{m_model, GetParam()};
};

TEST_P(OrdersTest, EachOrderIsCarriedOutAndReported) {
    for (const COrder& order : Orders()) {
        SCOPED_TRACE(order.name);
        // Each order gets a model, a fake and a host of its own, so no case sees what another
        // changed. The new fake is the one made last and is therefore the one this host attaches.
        CSimModel model(TestModel());
        CFakeModule module;
        CSimHost host(model, GetParam());
        ASSERT_EQ(host.Start(&CFakeModule::Entry), 1);

        // Anything the fake received during Start is counted here and cut off below.
        std::size_t before = module.Received().size();
        EXPECT_EQ(order.send(module), order.answer);
        bool immediate = GetParam() == CReportMode::Immediate;
        if (immediate) {
            // Every notice came before the order answered, on this thread, from inside the host call.
            EXPECT_EQ(module.Received().size() - before, order.notices.size());
        }
        // WaitFor would need a number of notices, and a refused order has none. Waiting for an
        // idle host also lets a surplus notice arrive and be seen.
        host.WaitIdle();
        std::vector<CReceived> received = module.Received();
        received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(before));
        Notices notices;
        for (const CReceived& r : received) {
            notices.push_back(r.notice);
            // The order was sent from the test's own thread, so that is where an immediate notice
            // must run; a posted one belongs to the host thread.
            EXPECT_EQ(r.thread, immediate ? std::this_thread::get_id() : host.HostThreadId());
            EXPECT_EQ(r.insideHostCall, immediate);
        }
        EXPECT_EQ(notices, order.notices);
        // The host keeps what the module answered each notice.
        for (const CSentNotice& sent : host.Transcript().Notices()) {
            EXPECT_EQ(sent.result, 7);
        }
        if (order.check) {
            order.check(model.Snapshot());
        }
        // A refusal must not leave half a change behind, so the whole model is compared.
        if (order.notices.empty()) {
            EXPECT_EQ(model.Snapshot(), TestModel());
        }
    }
}

TEST_P(OrdersTest, ANoticeHandlerMayCallTheHostAgain) {
    // What a module does: on ParameterUpdate it asks ParameterInfo, and on CurrentBank it orders another
    // bank once. Neither may find a host lock held.
    std::atomic<double> seen{-1.0};
    // Atomic because the reaction runs on the host thread in Posted mode, while the test thread
    // reads the results.
    std::atomic<bool> ordered{false};
    m_module.SetReaction([&](CFakeModule& module, const CReceived& r) {
        if (r.notice.opcode == OpParameterUpdate) {
            ParameterRecord record{};
            record.track = r.notice.track;
            record.position = r.notice.second;
            record.index = r.notice.third;
            // The record names the parameter with the numbers from the notice, and the host fills
            // in the value. This call is made while the host is still dispatching.
            module.Call(OpParameterInfo | FlagGet, &record);
            seen = record.value;
        } else if (r.notice.opcode == OpCurrentBank && !ordered.exchange(true)) {
            // exchange returns the old value, so just the first CurrentBank notice gets here.
            // Without that, this order's own notice would lead to another order, and so on without
            // end.
            PairRecord record{0, 0};
            EXPECT_EQ(module.Call(OpSelectBank | FlagSet, &record), 1);
        }
    });
    ParameterValueRecord value{0, 0, 0, 0, 0.9};
    EXPECT_EQ(m_module.Call(OpSetParameter | FlagSet, &value), 1);
    PairRecord bank{0, 1};
    EXPECT_EQ(m_module.Call(OpSelectBank | FlagSet, &bank), 1);
    // Two orders come from the test and one from the reaction, which makes three notices.
    ASSERT_TRUE(m_module.WaitFor(3));
    // A notice is recorded before its reaction runs, so the third arrival does not mean the work
    // is over. Waiting for idle also brings out a fourth notice, if one was sent.
    m_host.WaitIdle();
    EXPECT_EQ(seen.load(), 0.9);
    // A CurrentBank notice carries the track but not the bank, so the last two look alike. The
    // model shows which order came last: the test chose bank 1, the reaction then bank 0.
    EXPECT_EQ(m_module.Notices(),
              (Notices{CHostNotice::ParameterUpdate(0, 0, 0), CHostNotice::Track(OpCurrentBank, 0),
                       CHostNotice::Track(OpCurrentBank, 0)}));
    EXPECT_EQ(m_model.Snapshot().tracks[0].currentBank, 0);
}

TEST_P(OrdersTest, HostChangesAreReportedFromTheHostThread) {
    struct Case {
        const char* name;
        CSimHost::Change change;
        // Null when the model accepts the change, otherwise the exact text it refuses with.
        const char* error;
        Notices notices;
    };
    CSimModel& m = m_model;
    // The cases run in order on one model and build on each other: "unload" empties position 0 of
    // track 1, which is why "load" with -1 lands there, and "chain" then replaces the result.
    // Moving a case can change what the later ones see.
    const Case cases[] = {
        {"parameter",
         [&](CNoticeBatch& n) { return m.SetParameter(0, 0, 0, 1.5, n); },
         nullptr,
         {CHostNotice::ParameterUpdate(0, 0, 0)}},
        {"parameter infinite",
         [&](CNoticeBatch& n) { return m.SetParameter(0, 0, 0, INFINITY, n); },
         "the value is not a finite number",
         {}},
        {"parameter of no track",
         [&](CNoticeBatch& n) { return m.SetParameter(4, 0, 0, 0.1, n); },
         "no such track",
         {}},
        {"tempo",
         [&](CNoticeBatch& n) { return m.SetTempo(300.0, n); },
         nullptr,
         {CHostNotice::Tempo(300.0)}},
        {"tempo 0",
         [&](CNoticeBatch& n) { return m.SetTempo(0.0, n); },
         "the tempo is outside 0.1 to 999 BPM",
         {}},
        {"bank",
         [&](CNoticeBatch& n) { return m.SelectBank(0, 0, n); },
         nullptr,
         {CHostNotice::Track(OpCurrentBank, 0)}},
        {"bank out of range", [&](CNoticeBatch& n) { return m.SelectBank(0, 5, n); }, "no such bank", {}},
        {"program",
         [&](CNoticeBatch& n) { return m.SelectProgram(0, 0, 1, n); },
         nullptr,
         {Pair(OpCurrentProgram, 0, 0)}},
        {"program of an empty position",
         [&](CNoticeBatch& n) { return m.SelectProgram(0, 1, 0, n); },
         "no plug-in at that position",
         {}},
        {"unload",
         [&](CNoticeBatch& n) { return m.UnloadPlugIn(1, 0, n); },
         nullptr,
         {Pair(OpUnloadPlugIn, 1, 0)}},
        {"load",
         [&](CNoticeBatch& n) { return m.LoadPlugIn(1, "b", -1, n); },
         nullptr,
         {Pair(OpLoadPlugIn, 1, 0)}},
        {"load unknown",
         [&](CNoticeBatch& n) { return m.LoadPlugIn(1, "nope", -1, n); },
         "no plug-in of that key",
         {}},
        {"chain",
         [&](CNoticeBatch& n) {
             // "-" stands for an empty position, so this makes three positions. A whole new chain
             // is reported by one PlugInCount notice, not by a notice for each plug-in.
             return m.SetChain(1, {"a", "-", "c"}, n);
         },
         nullptr,
         {CHostNotice::Track(OpPlugInCount, 1)}},
        {"chain with an unknown key",
         [&](CNoticeBatch& n) {
             // The known "a" comes first, yet nothing of this list may be applied; the chain size
             // checked after the loop shows that the earlier chain stayed.
             return m.SetChain(1, {"a", "x"}, n);
         },
         "no plug-in of that key",
         {}},
        {"performance",
         [&](CNoticeBatch& n) { return m.SelectPerformance(0, 1, n); },
         nullptr,
         {Pair(OpSelectPerformance, 0, 1), CHostNotice::Track(OpCurrentPerformance, 0)}},
        {"performance of a track without",
         [&](CNoticeBatch& n) { return m.SelectPerformance(1, 0, n); },
         "no such performance",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is shared by the cases, so the notices of the case before must go first.
        m_module.Clear();
        const char* error = m_host.Act(c.change);
        // EXPECT_STREQ accepts null on both sides, and null against a text fails, so one line
        // covers accepted and refused changes.
        EXPECT_STREQ(error, c.error);
        // Act waits for the notices too.
        std::vector<CReceived> received = m_module.Received();
        Notices notices;
        for (const CReceived& r : received) {
            notices.push_back(r.notice);
            // Unlike an order's notices, these come from the host thread in both modes, and no
            // host call of the module is under way.
            EXPECT_EQ(r.thread, m_host.HostThreadId());
            EXPECT_FALSE(r.insideHostCall);
        }
        EXPECT_EQ(notices, c.notices);
    }
    CHostData data = m_model.Snapshot();
    EXPECT_EQ(data.tracks[0].Chain()[0]->key, "c");  // performance 1
    EXPECT_EQ(data.tracks[1].Chain().size(), 3u);
    // 300 is left from the "tempo" case; the refused 0 after it changed nothing.
    EXPECT_EQ(data.tempo, 300.0);
    ParameterRecord record{};
    // ParameterInfo reads the current performance, and the parameter was set in performance 0
    // before the switch. Going back shows that the value was kept there.
    m_host.Act([&](CNoticeBatch& n) { return m.SelectPerformance(0, 0, n); });
    EXPECT_EQ(m_module.Call(OpParameterInfo | FlagGet, &record), 1);
    EXPECT_EQ(record.value, 1.5);  // the user may go beyond 0..1
}

TEST_P(OrdersTest, QueriesFromManyThreadsWhileTheHostChanges) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Three threads query and set the plug-in that the main thread keeps replacing. Their answers
    // are ignored, because the parameter they name need not exist at that moment; what counts is
    // that the calls and notices run side by side and come to an end.
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                ParameterRecord record{};
                m_module.Call(OpParameterInfo | FlagGet, &record);
                PositionTextRecord title{};
                m_module.Call(OpPlugInTitle | FlagGet, &title);
                ParameterValueRecord value{0, 0, 1, 0, 0.5};
                m_module.Call(OpSetParameter | FlagSet, &value);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Even rounds put "c" first and odd rounds "a", so the plug-in changes under the readers
        // each time. The value set next runs from 0 to 0.995.
        m_host.Act([&](CNoticeBatch& n) { return m_model.SetChain(0, {i % 2 ? "a" : "c", "a"}, n); });
        m_host.Act([&](CNoticeBatch& n) { return m_model.SetParameter(0, 0, 0, i / 200.0, n); });
    }
    // Must be set before the joins, as the readers loop until they see it.
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    // In Posted mode the readers' last orders may still have notices in the queue.
    m_host.WaitIdle();
    // A lower bound: the 200 chain changes bring one notice each, while the number from the
    // readers depends on timing.
    EXPECT_GE(m_module.Received().size(), 200u);
}

TEST(PostedOrders, NoticesWaitForTheHostThread) {
    CSimModel model(TestModel());
    CFakeModule module;
    CSimHost host(model);
    ASSERT_EQ(host.Start(&CFakeModule::Entry), 1);
    std::promise<void> release;
    // A shared future can be copied into the posted task, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    // Holds the host thread inside this task, so whatever is posted later has to queue behind it.
    host.Post([released] { released.wait(); });
    double tempo = 90.0;
    // The order answers 1 while the host thread is blocked, so it is carried out without that
    // thread; just the notice has to wait.
    EXPECT_EQ(module.Call(OpTempo | FlagSet, &tempo), 1);
    // No race here: the notice cannot arrive before the release.
    EXPECT_TRUE(module.Notices().empty());
    // Must come before WaitFor, which would otherwise run into its timeout.
    release.set_value();
    ASSERT_TRUE(module.WaitFor(1));
    EXPECT_EQ(module.Notices(), Notices{CHostNotice::Tempo(90.0)});
}

// Runs the whole fixture once in each mode. The function below ends the test names in the mode's
// name instead of an index.
INSTANTIATE_TEST_SUITE_P(Modes, OrdersTest, testing::Values(CReportMode::Posted, CReportMode::Immediate),
                         [](const testing::TestParamInfo<CReportMode>& info) {
                             return info.param == CReportMode::Posted ? "Posted" : "Immediate";
                         });

}  // namespace
