// CUserExit on its own: the base answers, how arguments reach handlers, and how host calls reach the host.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "host/user_exit.h"
#include "scripted_model.h"
#include "sim_host.h"

namespace {

// Room for the largest record, so that every opcode can be given one.
struct AnyRecord {
    // The alignment suits records that hold a double or a 64-bit integer; a plain char array
    // promises none.
    alignas(8) char bytes[1024];
};

TEST(UserExitBase, EveryOpcodeAnswersItsDefault) {
    ExchangeBlock block{};
    CUserExit userExit(&block);
    // These opcode numbers answer -1 in the base class. Number 0 answers 4 and all the others
    // answer 0, which is what the nested conditional below picks.
    const std::set<uint32_t> minusOne = {19, 51, 55, 58, 59, 61, 62, 64, 65, 67, 68};
    for (uint32_t number = 0; number < OpcodeCount; ++number) {
        if (number == OpUnloadUserExit) {
            continue;  // destroys the object; tested below
        }
        AnyRecord record{};
        // Filling with 'x' tells a record that was left alone from one that a handler set to an
        // empty text; a zeroed record would look the same in both cases.
        std::memset(record.bytes, 'x', sizeof record.bytes);
        int64_t expected = number == 0 ? 4 : minusOne.count(number) != 0 ? -1 : 0;
        EXPECT_EQ(userExit.Dispatch(number, reinterpret_cast<intptr_t>(&record), 0), expected) << number;
        bool textOpcode = number >= OpProductName && number <= OpEngineName;
        // The base text handlers write an empty text; all others leave the record as it was.
        EXPECT_EQ(record.bytes[0], textOpcode ? '\0' : 'x') << number;
    }
    EXPECT_EQ(userExit.Dispatch(85, 0, 0), 0);
}

TEST(UserExitBase, UnloadClearsTheBlockAndDestroysTheObject) {
    ExchangeBlock block{};
    block.hostData = 77;
    // Dispatch and userExit are set to something other than null, so that the checks below can see
    // the unload clear them.
    block.dispatch = [](ExchangeBlock*, uint32_t, int64_t, int64_t) -> int64_t { return 0; };
    // The object must come from new, because the unload opcode makes it delete itself. After that
    // call the pointer is dangling, so the checks read the block and not the object.
    auto* userExit = new CUserExit(&block);
    block.userExit = userExit;
    EXPECT_EQ(userExit->Dispatch(OpUnloadUserExit, 0, 0),
              1);  // ASan reports a leak if it did not free itself
    EXPECT_EQ(block.dispatch, nullptr);
    EXPECT_EQ(block.userExit, nullptr);
    // The unload clears the module's entries in the block and leaves the host's own data as it
    // was.
    EXPECT_EQ(block.hostData, 77);
}

// Records what the handlers were given.
class CProbeUserExit : public CUserExit {
  public:
    using CUserExit::CUserExit;
    // The handlers below store their argument in one of these members by kind and answer m_answer,
    // which the test sets beforehand.
    int32_t m_integer = 0;
    bool m_boolean = false;
    void* m_record = nullptr;
    int32_t m_answer = 0;

  protected:
    // The comma operator stores the argument first and then yields m_answer as the result, so one
    // statement does both.
    int32_t OnPlugInCount(int32_t value) override { return m_integer = value, m_answer; }
    int32_t OnOpcode49(bool value) override { return m_boolean = value, m_answer; }
    int32_t OnSelectBank(PairRecord* record) override { return m_record = record, m_answer; }
    int32_t OnLoadPlugIn(PairRecord* record) override { return m_record = record, m_answer; }
};

TEST(UserExitDispatch, ArgumentsReachHandlersByKind) {
    ExchangeBlock block{};
    CProbeUserExit userExit(&block);

    struct IntegerCase {
        int64_t a;
        int32_t value;
    };
    // An integer handler gets the low 32 bits of a as a signed number: 0x1FFFFFFFF has them all
    // set and gives -1, and 0x100000007 gives 7.
    for (IntegerCase c : {IntegerCase{5, 5}, {-2, -2}, {0x1FFFFFFFF, -1}, {0x100000007, 7}}) {
        // The flag in the high bits of the opcode word must not affect which handler is picked.
        userExit.Dispatch(OpPlugInCount | FlagSet, c.a, 0);
        EXPECT_EQ(userExit.m_integer, c.value) << c.a;
    }
    struct BooleanCase {
        int64_t a;
        bool value;
    };
    // A boolean is tested over all 64 bits, unlike an integer: 0x100000000 is true although its
    // low 32 bits are zero.
    for (BooleanCase c : {BooleanCase{0, false}, {1, true}, {2, true}, {-1, true}, {0x100000000, true}}) {
        userExit.Dispatch(49, c.a, 0);
        EXPECT_EQ(userExit.m_boolean, c.value) << c.a;
    }
    PairRecord pair{1, 2};
    userExit.Dispatch(OpSelectBank, reinterpret_cast<intptr_t>(&pair), 0);
    EXPECT_EQ(userExit.m_record, &pair);
    // Without this reset the pointer from OnSelectBank would satisfy the next check even if
    // OnLoadPlugIn had not run.
    userExit.m_record = nullptr;
    userExit.Dispatch(OpLoadPlugIn | FlagGet, reinterpret_cast<intptr_t>(&pair), 99);
    EXPECT_EQ(userExit.m_record, &pair);

    // Results are widened with their sign.
    userExit.m_answer = -1;
    // The handler's 32-bit -1 has to come back as the 64-bit -1; widened without its sign it would
    // be 4294967295.
    EXPECT_EQ(userExit.Dispatch(OpPlugInCount, 0, 0), int64_t{-1});
    userExit.m_answer = 0x7FFFFFFF;
    EXPECT_EQ(userExit.Dispatch(OpPlugInCount, 0, 0), int64_t{0x7FFFFFFF});
}

TEST(UserExitDispatch, NullRecordNeverReachesTheHandler) {
    ExchangeBlock block{};
    CProbeUserExit userExit(&block);
    // With an answer of 5 set, a result of 0 shows that Dispatch answered by itself and did not
    // ask the handler.
    userExit.m_answer = 5;
    EXPECT_EQ(userExit.Dispatch(OpSelectBank, 0, 0), 0);
    EXPECT_EQ(userExit.Dispatch(OpLoadPlugIn, 0, 0), 0);
    EXPECT_EQ(userExit.m_record, nullptr);
}

// Puts a plain CUserExit straight onto the host's block without calling Start, so the transcript
// holds just the calls a test makes. m_userExit is declared last because it takes its block from
// m_host, and m_host is built from m_model.
class UserExitHostCalls : public testing::Test {
  protected:
    CScriptedModel m_model;
    CSimHost m_host{m_model};
    CUserExit m_userExit{&m_host.Block()};
};

TEST_F(UserExitHostCalls, OpcodeWordAndArgumentReachTheHost) {
    PairRecord pair{3, 4};
    double tempo = 99.5;
    TraceRecord trace{};
    m_userExit.ParameterCount(&pair, FlagGet);
    m_userExit.PlugInCount(-2);
    m_userExit.Opcode49(true);
    m_userExit.Opcode53(false);
    m_userExit.TrackCount(FlagGet);
    m_userExit.Tempo(&tempo, FlagSet);
    m_userExit.Trace(&trace);
    m_userExit.Opcode21(&pair, 0x01000000);

    struct Expected {
        uint32_t opcode;
        int64_t a;
    };
    // The opcode word is the number with the flags ORed in: ParameterCount is 0x1B and with
    // FlagGet gives 0x2000001B, Tempo is 0x2A and with FlagSet gives 0x8000002A, and Opcode21 with
    // 0x01000000 gives 0x01000015. A record travels as its address, while integers and booleans
    // travel as values.
    const Expected expected[] = {
        {0x2000001B, reinterpret_cast<intptr_t>(&pair)},
        {9, -2},
        {49, 1},
        {53, 0},
        {0x20000003, 0},
        {0x8000002A, reinterpret_cast<intptr_t>(&tempo)},
        {78, reinterpret_cast<intptr_t>(&trace)},
        {0x01000015, reinterpret_cast<intptr_t>(&pair)},
    };
    auto calls = m_host.Transcript().Calls();
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].opcode, expected[i].opcode) << i;
        EXPECT_EQ(calls[i].a, expected[i].a) << i;
    }
    // Beside the address, the transcript holds the record's contents, in a variant whose type
    // follows from the opcode.
    EXPECT_EQ(std::get<PairRecord>(calls[0].record).second, 4);
    EXPECT_EQ(std::get<double>(calls[5].record), 99.5);
}

TEST_F(UserExitHostCalls, TheHostAnswerComesBackWhole) {
    // 0x100000005 does not fit in 32 bits; narrowed on the way back it would arrive as 5.
    m_model.SetResult(OpTrackCount, 0x100000005);
    m_model.SetResult(OpBankCount, -3);
    EXPECT_EQ(m_userExit.TrackCount(FlagGet), 0x100000005);
    EXPECT_EQ(m_userExit.BankCount(0), -3);
}

TEST_F(UserExitHostCalls, MissingCallbackAnswersZero) {
    m_model.SetResult(OpTrackCount, 7);
    // The callback is taken away after m_userExit was built, so this also shows that it is looked
    // up in the block when the call is made.
    m_host.Block().hostCallback = nullptr;
    EXPECT_EQ(m_userExit.TrackCount(FlagGet), 0);
    EXPECT_TRUE(m_host.Transcript().Calls().empty());

    // A CUserExit may be built without a block; its host calls then answer 0 as well.
    CUserExit noBlock(nullptr);
    EXPECT_EQ(noBlock.TrackCount(), 0);
}

}  // namespace
