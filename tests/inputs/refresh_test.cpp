// The merged refresh of modifiers, the pending list, and the learning announcement.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "input_fixture.h"

namespace {

class RefreshTest : public InputTest {
  protected:
    void SetUp() override {
        InputTest::SetUp();
        m_input->m_label = "In";
        for (uint16_t i = 0; i < 12; ++i) {
            const auto number = static_cast<uint16_t>(0xFFFD - i);
            m_input->Declare(ControlKind::Modifier, number, "m");
            m_input->SetModifier(number, 0, i);
        }
        Bind();
    }
    // The controls of the modifier refreshes sent, in order.
    Numbers Refreshed() {
        Numbers out;
        for (const fake::Call& c : Sent("RefreshModifierValue")) {
            out.push_back(c.n[1]);
        }
        return out;
    }
};

TEST_F(RefreshTest, RepeatedChangesOfOneControlMergeIntoOneRefresh) {
    for (uint16_t raw : {100, 200, 300}) {
        Deliver(fake::Message::Modifier(0xFFFD, 0, raw, false));
    }
    fake::Timer* timer = RefreshTimer();
    EXPECT_EQ(timer->m_starts, 1);
    EXPECT_EQ(timer->m_lastMs, 20u);
    EXPECT_TRUE(timer->m_singleShot);
    EXPECT_TRUE(Sent("RefreshModifierValue").empty());  // nothing before the window ends
    EXPECT_EQ(m_input->PendingRefresh(9), 0xFFFD0000u);

    ClearLines();
    timer->Fire();
    auto calls = Sent("RefreshModifierValue");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].n, (Numbers{1, 0xFFFD, 0, 300, 0}));
    EXPECT_EQ(calls[0].t[0], "30.0");
    EXPECT_EQ(m_input->PendingRefresh(9), 0xFFFE0000u);
    EXPECT_EQ(Lines(), (Strings{"CCHAIInput::OnCHAI_Timer() start\n", "CCHAIInput::OnCHAI_Timer() end\n"}));

    // The expiry leaves the list idle; the next change starts the timer again.
    Deliver(fake::Message::Modifier(0xFFFD, 0, 400, false));
    EXPECT_EQ(timer->m_starts, 2);
}

TEST_F(RefreshTest, RelativeMessagesMoveTheHostValue) {
    Deliver(fake::Message::Modifier(0xFFFD, 0, static_cast<uint16_t>(-50), true));  // 0 - 50 holds at 0
    Deliver(fake::Message::Modifier(0xFFFC, 0, 7, true));                           // 1 + 7
    RefreshTimer()->Fire();
    auto calls = Sent("RefreshModifierValue");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].n[3], 8);  // slot order: the later key sits in the lower slot
    EXPECT_EQ(calls[1].n[3], 0);
}

TEST_F(RefreshTest, ARefusedChangeSchedulesNothing) {
    m_input->m_accept = false;
    Deliver(fake::Message::Modifier(0xFFFD, 0, 5, false));
    EXPECT_EQ(RefreshTimer()->m_starts, 0);
    EXPECT_EQ(m_input->PendingRefresh(9), 0xFFFE0000u);
}

TEST_F(RefreshTest, EleventhKeySendsSlotZeroAtOnce) {
    for (uint16_t i = 0; i < 10; ++i) {
        m_input->ScheduleModifierRefresh(static_cast<uint16_t>(0xFFFD - i), 0);
    }
    // The first ten fill the slots from 9 down.
    for (int slot = 0; slot < 10; ++slot) {
        EXPECT_EQ(m_input->PendingRefresh(slot), static_cast<uint32_t>(0xFFFD - (9 - slot)) << 16) << slot;
    }
    EXPECT_TRUE(Refreshed().empty());
    m_input->ScheduleModifierRefresh(0xFFF3, 0);
    EXPECT_EQ(Refreshed(), (Numbers{0xFFF4}));  // the tenth scheduled, from slot 0
    EXPECT_EQ(m_input->PendingRefresh(0), 0xFFF30000u);

    m_chai.m_recorder.Clear();
    RefreshTimer()->Fire();
    EXPECT_EQ(Refreshed(),
              (Numbers{0xFFF3, 0xFFF5, 0xFFF6, 0xFFF7, 0xFFF8, 0xFFF9, 0xFFFA, 0xFFFB, 0xFFFC, 0xFFFD}));
    EXPECT_EQ(RefreshTimer()->m_starts, 1);
}

TEST_F(RefreshTest, KeysCarryTheIndex) {
    m_input->SetModifier(0xFFFD, 4, 44);
    m_input->ScheduleModifierRefresh(0xFFFD, 4);
    m_input->ScheduleModifierRefresh(0xFFFD, 0);
    EXPECT_EQ(m_input->PendingRefresh(9), 0xFFFD0004u);
    EXPECT_EQ(m_input->PendingRefresh(8), 0xFFFD0000u);
    RefreshTimer()->Fire();
    auto calls = Sent("RefreshModifierValue");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].n, (Numbers{1, 0xFFFD, 0, 0, 0}));
    EXPECT_EQ(calls[1].n, (Numbers{1, 0xFFFD, 4, 44, 0}));
}

TEST_F(RefreshTest, SelectorValueIsReadAtIndexZeroAndSentUnderTheCallersIndex) {
    m_input->SetSelector(0xFFF0, 0, 6);
    m_input->SendSelectorValue(0xFFF0, 5);
    auto calls = Sent("RefreshSelectorValue");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].n, (Numbers{1, 0xFFF0, 5, 6, 0}));
    EXPECT_EQ(m_input->Hooks().back(), "get selector 65520 0");
}

// A value read during the flush or the eviction may schedule again: the list is not locked while values are
// read or sent, and the new key waits for the next window.
TEST_F(RefreshTest, ReadingAValueMaySchedulePendingRefreshes) {
    m_input->m_onModifierRead = [this](uint16_t control) {
        if (control == 0xFFFD) {
            m_input->ScheduleModifierRefresh(0xFFFC, 0);
        }
    };
    m_input->ScheduleModifierRefresh(0xFFFD, 0);
    RefreshTimer()->Fire();
    EXPECT_EQ(Refreshed(), (Numbers{0xFFFD}));
    EXPECT_EQ(m_input->PendingRefresh(9), 0xFFFC0000u);
    EXPECT_TRUE(RefreshTimer()->IsRunning());

    m_chai.m_recorder.Clear();
    m_input->m_onModifierRead = [this](uint16_t control) {
        if (control == 0xFFF3) {
            m_input->ScheduleModifierRefresh(0xFFF1, 0);
        }
    };
    for (uint16_t i = 1; i < 10; ++i) {  // with 0xFFFC pending the list fills, 0xFFF3 in slot 0
        m_input->ScheduleModifierRefresh(static_cast<uint16_t>(0xFFFC - i), 0);
    }
    EXPECT_EQ(m_input->PendingRefresh(0), 0xFFF30000u);
    // 0xFFF2 evicts 0xFFF3, whose read schedules 0xFFF1 into the full list again: 0xFFF2 goes at once too.
    m_input->ScheduleModifierRefresh(0xFFF2, 0);
    EXPECT_EQ(Refreshed(), (Numbers{0xFFF2, 0xFFF3}));
    EXPECT_EQ(m_input->PendingRefresh(0), 0xFFF10000u);
}

class LearningTest : public InputTest {
  protected:
    void SetUp() override {
        InputTest::SetUp();
        m_input->Declare(ControlKind::Text, 0xFFFD, "Title", 0x400);
        m_input->Declare(ControlKind::Modifier, 0xFFFD, "Gain");
        m_input->Declare(ControlKind::Modifier, 0xFFFC, "Hidden", 0x200);
        m_input->Declare(ControlKind::Modifier, 0xFFFC, "Shown");  // a second record of the same control
        m_input->SetModifier(0xFFFD, 0, 1);
        Bind("Mixer");
        m_engine.SetLearning(true);
    }
};

TEST_F(LearningTest, ModifierRefreshIsAnnouncedWhileLearning) {
    m_input->SendModifierValue(0xFFFD, 2);  // index 2 cannot be read: announced all the same
    m_input->SendModifierValue(0xFFFD, 0);
    auto calls = Sent();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "SendInputMessage");
    // code, input, x, control, index, end point
    EXPECT_EQ(calls[0].n, (Numbers{0x2031, 1, 0, 0xFFFD, 2, 0}));
    EXPECT_EQ(calls[0].t[0], "Mixer/Gain");
    EXPECT_EQ(calls[1].op, "RefreshModifierValue");
    EXPECT_EQ(calls[2].op, "SendInputMessage");
    EXPECT_EQ(calls[2].n[4], 0);
}

TEST_F(LearningTest, TheFirstRecordWithoutTheNoLearningBitIsAnnounced) {
    m_input->SendModifierValue(0xFFFC, 0);
    auto calls = Sent("SendInputMessage");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].t[0], "Mixer/Shown");
}

TEST_F(LearningTest, NothingIsAnnouncedOutsideLearningOrForExcludedControls) {
    m_input->Declare(ControlKind::Modifier, 0xFFF0, "Excluded", 0x200);  // after Initialize, still a record
    m_input->SendModifierValue(0xFFF0, 0);
    m_input->SendModifierValue(0xFFEE, 0);  // not declared at all
    m_engine.SetLearning(false);
    m_input->SendModifierValue(0xFFFD, 0);
    EXPECT_TRUE(Sent("SendInputMessage").empty());
    EXPECT_EQ(Sent("RefreshModifierValue").size(), 1u);
}

// Two threads schedule refreshes while a third flushes, as the library's timer does. Every key scheduled
// after a host change must be refreshed afterwards with that change: no control's final value is lost.
TEST_F(RefreshTest, ConcurrentSchedulingAgainstTheFlushLosesNothing) {
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    auto scheduler = [&](uint16_t first) {
        for (int round = 1; round <= kRounds; ++round) {
            for (uint16_t i = first; i < first + 6; ++i) {
                const auto number = static_cast<uint16_t>(0xFFFD - i);
                m_input->SetModifier(number, 0, static_cast<uint16_t>(round));
                m_input->ScheduleModifierRefresh(number, 0);
            }
        }
    };
    fake::Timer* timer = RefreshTimer();
    ASSERT_NE(timer, nullptr);
    std::thread flusher([&done, timer] {
        while (!done) {
            timer->Fire();
        }
    });
    std::thread a(scheduler, 0);
    std::thread b(scheduler, 6);  // twelve controls in all: the list overflows now and then
    a.join();
    b.join();
    done = true;
    flusher.join();
    RefreshTimer()->Fire();

    // The schedulers hold no engine lock here (the host's notice handlers do), so an evicted key sent on a
    // scheduler's thread may be recorded before a stale value that the flusher read just earlier: what must
    // hold is that each control's final value went out, the highest of the values it sent.
    std::map<int64_t, int64_t> highest;
    for (const fake::Call& c : Sent("RefreshModifierValue")) {
        highest[c.n[1]] = std::max(highest[c.n[1]], c.n[3]);
    }
    ASSERT_EQ(highest.size(), 12u);
    for (const auto& [control, value] : highest) {
        EXPECT_EQ(value, kRounds) << std::hex << control;
    }
    for (int slot = 0; slot < 10; ++slot) {
        EXPECT_EQ(m_input->PendingRefresh(slot), 0xFFFE0000u);
    }
}

}  // namespace
