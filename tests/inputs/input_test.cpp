// An input's declarations, its exploration answers, its current values and the messages it takes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "input_fixture.h"

namespace {

using std::nullopt;
using Text = std::optional<std::string>;

// This test calls Initialize directly instead of Bind, because Bind would clear the very calls and
// trace lines that are checked here.
TEST_F(InputTest, InitializeCreatesBindsAndEmptiesThePendingList) {
    m_input->Initialize(&m_engine, m_device, CCHAIInput::kCapabilities, nullptr, CCHAIInput::kInputOption);
    auto created = Sent("CreateInput");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].n, (Numbers{0x40004}));
    // A null name reaches the library as null; the text "(NULL)" appears in the trace lines alone.
    EXPECT_EQ(created[0].t[0], nullopt);
    auto* input = static_cast<fake::Input*>(m_input->GetInput());
    EXPECT_EQ(input->m_option, 0xFFFEu);
    EXPECT_EQ(input->m_handler, m_input.get());
    EXPECT_EQ(Sent("CreateTimer").size(), 1u);
    // A slot holds the control number in its upper 16 bits and the index in its lower 16. The idle
    // value therefore has 0xFFFE where a control number would be, one above 0xFFFD, the highest
    // number these tests declare.
    for (int slot = 0; slot < 10; ++slot) {
        EXPECT_EQ(m_input->PendingRefresh(slot), 0xFFFE0000u);
    }
    EXPECT_EQ(Lines(),
              (Strings{"CCHAIInput::Initialize((NULL)) start\n", "CCHAIInput::Initialize((NULL)) end\n"}));
    // Nothing declared: the table is the terminator alone.
    EXPECT_EQ(m_input->ControlCount(), 0);
    // The count leaves the terminator out, but the capacity has to hold it: code that walks the
    // records can stop at kind None even when nothing is declared.
    EXPECT_EQ(m_input->ControlCapacity(), 10);
    EXPECT_EQ(m_input->Controls()[0].kind, ControlKind::None);
}

// The input's pointer is fetched before the reset, since GetInput cannot be called afterwards. The
// fake library keeps its timer and input objects after deletion, which is what lets the test read
// their flags once the owner is gone.
TEST_F(InputTest, DestructionDeletesTheTimerAndUnregisters) {
    Bind();
    auto* input = static_cast<fake::Input*>(m_input->GetInput());
    m_input.reset();
    EXPECT_EQ(Sent("DeleteTimer").size(), 1u);
    EXPECT_TRUE(RefreshTimer()->m_deleted);
    EXPECT_EQ(input->m_unregistrations, 1);
    EXPECT_EQ(Lines(), (Strings{"CCHAIInput::~CCHAIInput() start\n", "CCHAIInput::~CCHAIInput() end\n"}));
}

// Nine records and the terminator fill the first ten places exactly. The tenth record needs an
// eleventh place, so the capacity moves to 20 at that point and not one record later.
TEST_F(InputTest, TableGrowsByTenKeepingRoomForTheTerminator) {
    m_input->Declare(ControlKind::Modifier, 0xFFFD, "m0");
    EXPECT_EQ(m_input->ControlCapacity(), 10);
    for (uint16_t i = 1; i < 9; ++i) {
        m_input->Declare(ControlKind::Modifier, static_cast<uint16_t>(0xFFFD - i), "m");
    }
    EXPECT_EQ(m_input->ControlCount(), 9);
    EXPECT_EQ(m_input->ControlCapacity(), 10);
    m_input->Declare(ControlKind::Modifier, 0xFFF3, "m9");  // the tenth
    EXPECT_EQ(m_input->ControlCapacity(), 20);
    EXPECT_EQ(m_input->ControlCount(), 10);
    // The first and the tenth record have names of their own, so a growth that lost or shifted the
    // old records would show here.
    EXPECT_STREQ(m_input->Controls()[0].name, "m0");
    EXPECT_STREQ(m_input->Controls()[9].name, "m9");
    EXPECT_EQ(m_input->Controls()[10].kind, ControlKind::None);

    // Far beyond the first steps the records survive every growth and the shown capacity keeps its steps.
    for (uint16_t i = 10; i < 5000; ++i) {
        const std::string name = "m" + std::to_string(i);
        m_input->Declare(ControlKind::Modifier, static_cast<uint16_t>(0xFFFD - i), name.c_str());
    }
    EXPECT_EQ(m_input->ControlCount(), 5000);
    EXPECT_EQ(m_input->ControlCapacity(), 5010);
    EXPECT_STREQ(m_input->Controls()[0].name, "m0");
    EXPECT_STREQ(m_input->Controls()[4321].name, "m4321");
    EXPECT_EQ(m_input->Controls()[4321].number, 0xFFFD - 4321);
    EXPECT_EQ(m_input->Controls()[5000].kind, ControlKind::None);
}

// AddControl returns the index of the new record, and a repeated declaration gets a new index
// while the earlier record stays in the table.
TEST_F(InputTest, DeclarationsAreCopiesAndFindControlPrefersTheLast) {
    char name[] = "Gain";
    CControlDef def;
    def.kind = ControlKind::Modifier;
    def.number = 0xFFFD;
    def.name = name;
    def.lowText = "Min";
    EXPECT_EQ(m_input->AddControl(def), 0);
    // Overwriting the caller's buffer after the call shows that the table has its own copy of the
    // name; a stored pointer would now read "Lost".
    std::strcpy(name, "Lost");
    EXPECT_STREQ(m_input->Controls()[0].name, "Gain");
    EXPECT_STREQ(m_input->Controls()[0].lowText, "Min");
    // Texts that were not given stay null and do not become empty strings, and the exploration
    // answers pass that difference on.
    EXPECT_EQ(m_input->Controls()[0].midText, nullptr);
    EXPECT_EQ(m_input->Controls()[0].highText, nullptr);

    m_input->Declare(ControlKind::Text, 0xFFFD, "Title");
    EXPECT_EQ(m_input->AddControl(def), 2);  // the same control declared twice
    // Records 0 and 2 both match, and the later one wins. The text at index 1 has the same number
    // but is not considered, because kind and number together identify a control.
    EXPECT_EQ(m_input->FindControl(ControlKind::Modifier, 0xFFFD), 2);
    EXPECT_EQ(m_input->FindControl(ControlKind::Text, 0xFFFD), 1);
    EXPECT_EQ(m_input->FindControl(ControlKind::Selector, 0xFFFD), -1);
}

// Text, modifier and two selectors, with a text and a modifier after them, as the host's inputs mix kinds.
class ExploreTest : public InputTest {
  protected:
    // The table positions are text 0xFFFD at 0, modifier 0xFFFD at 1, selectors 0xFFFD and 0xFFFC
    // at 2 and 3, text 0xFFFC at 4 and modifier 0xFFFC at 5. The expected positions in the tests
    // below depend on this order, so a declaration added in the middle shifts them. Numbers repeat
    // across kinds on purpose: a lookup by number alone would find the wrong record.
    void SetUp() override {
        InputTest::SetUp();
        m_input->Declare(ControlKind::Text, 0xFFFD, "Engine", 0x400);
        // After the name come the profile, the index count, and the low and high texts. The middle
        // text is left out and is expected as null in the answer.
        m_input->Declare(ControlKind::Modifier, 0xFFFD, "Tempo", 0, 0, "1", "280");
        m_input->Declare(ControlKind::Selector, 0xFFFD, "Bank");
        m_input->Declare(ControlKind::Selector, 0xFFFC, "Unload", 0x40);
        m_input->Declare(ControlKind::Text, 0xFFFC, "Load", 0x400);
        m_input->Declare(ControlKind::Modifier, 0xFFFC, "Gain", 0x200);
        Bind();
    }
    // The (number, position) the answer described, or nothing.
    std::optional<std::pair<int64_t, int64_t>> Describe(ControlKind kind, uint16_t mode, uint16_t number) {
        // Clearing here lets one test call this many times, with each call seeing its own answer
        // alone.
        m_chai.m_recorder.Clear();
        bool answered = m_input->DescribeControl(9, kind, mode, number);
        auto calls = Sent();
        // The return value and the recorder must agree: true means exactly one answer went out,
        // false means none did.
        EXPECT_EQ(answered, !calls.empty());
        if (calls.empty()) {
            return std::nullopt;
        }
        EXPECT_EQ(calls.size(), 1u);
        const fake::Call& c = calls[0];
        EXPECT_EQ(c.n[0], 9);
        // Modifier: ... position at 5; selector: at 4; text: at 3.
        size_t at = c.op == "AnswerModifierInfo" ? 5 : c.op == "AnswerSelectorInfo" ? 4 : 3;
        return std::make_pair(c.n[1], c.n[at]);
    }
};

// Mode 1 asks for the first record of a kind and ignores the number, 2 for the next of that kind
// after the given number, 3 for the previous one, and 4 for an exact match. Any other mode looks
// at record 0 alone. For example, mode 3 from modifier 0xFFFC starts at position 5, passes the
// text and both selectors, and ends at modifier 0xFFFD, position 1.
TEST_F(ExploreTest, NavigationModesFindTheirRecord) {
    using P = std::optional<std::pair<int64_t, int64_t>>;
    struct Case {
        ControlKind kind;
        uint16_t mode;
        uint16_t number;
        P expected;
    };
    const auto M = ControlKind::Modifier;
    const auto S = ControlKind::Selector;
    const auto T = ControlKind::Text;
    const Case cases[] = {
        {T, 1, 0, P({0xFFFD, 0})},  // first text
        {M, 1, 0, P({0xFFFD, 1})},  // positions count every kind
        {S, 1, 0, P({0xFFFD, 2})},
        {S, 2, 0xFFFD, P({0xFFFC, 3})},  // next selector
        {S, 2, 0xFFFC, std::nullopt},    // the last selector: other kinds after it do not count
        {T, 2, 0xFFFD, P({0xFFFC, 4})},  // next text skips the modifier and selectors
        {M, 2, 0xFFFC, std::nullopt},    // next of the last record
        {M, 2, 0x1234, std::nullopt},    // next of an unknown control
        {T, 3, 0xFFFD, std::nullopt},    // previous of the table's first record
        {M, 3, 0xFFFD, std::nullopt},    // previous: no earlier modifier
        {S, 3, 0xFFFC, P({0xFFFD, 2})},
        {M, 3, 0xFFFC, P({0xFFFD, 1})},
        {M, 4, 0xFFFC, P({0xFFFC, 5})},  // exact
        {S, 4, 0xFFFB, std::nullopt},
        {static_cast<ControlKind>(0x40), 1, 0, std::nullopt},  // a kind the input does not have
        {T, 0, 0x7777, P({0xFFFD, 0})},  // another mode: the first record when it is of the kind
        {T, 9, 0, P({0xFFFD, 0})},
        {M, 5, 0xFFFD, std::nullopt},  // ... and nothing when it is not
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Describe(c.kind, c.mode, c.number), c.expected)
            << std::hex << static_cast<uint32_t>(c.kind) << " mode " << c.mode << " number " << c.number;
    }
}

// Each answer starts with the request number it was asked under, so the numbers 3 to 6 tie the
// recorded calls to the questions.
TEST_F(ExploreTest, AnswersCarryTheDeclarationAndTheConstants) {
    ASSERT_TRUE(m_input->DescribeControl(3, ControlKind::Modifier, 1, 0));
    ASSERT_TRUE(m_input->DescribeControl(4, ControlKind::Selector, 4, 0xFFFC));
    ASSERT_TRUE(m_input->DescribeControl(5, ControlKind::Text, 1, 0));
    ASSERT_TRUE(m_input->DescribeControl(6, ControlKind::Modifier, 4, 0xFFFC));
    auto calls = Sent();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].op, "AnswerModifierInfo");
    // request, control, indexCount, c16, c32, position, profile
    EXPECT_EQ(calls[0].n, (Numbers{3, 0xFFFD, 0, 0x8000, 0, 1, 0}));
    EXPECT_EQ(calls[0].t, (std::vector<Text>{"Tempo", "1", nullopt, "280"}));
    EXPECT_EQ(calls[1].op, "AnswerSelectorInfo");
    // request, control, indexCount, maxItem, position, profile
    EXPECT_EQ(calls[1].n, (Numbers{4, 0xFFFC, 0, 3, 3, 0x40}));
    EXPECT_EQ(calls[1].t, (std::vector<Text>{"Unload"}));
    EXPECT_EQ(calls[2].op, "AnswerTextInfo");
    EXPECT_EQ(calls[2].n, (Numbers{5, 0xFFFD, 0, 0, 0x400}));
    EXPECT_EQ(calls[2].t, (std::vector<Text>{"Engine"}));
    // The 0x200 in this control's profile keeps it out of the learning announcements, but
    // exploration still describes it like any other modifier.
    EXPECT_EQ(calls[3].n, (Numbers{6, 0xFFFC, 0, 0x8000, 0, 5, 0x200}));
    EXPECT_EQ(calls[3].t, (std::vector<Text>{"Gain", nullopt, nullopt, nullopt}));
    // Only the selector question asks the input for a highest item, and it does so once; 65532 is
    // 0xFFFC in decimal.
    EXPECT_EQ(m_input->Hooks(), (Strings{"max 65532"}));
}

TEST_F(ExploreTest, SelectorItemsAreServedOneAtATime) {
    EXPECT_TRUE(m_input->DescribeSelectorItem(7, 0xFFFD, 2));
    // The refused item sends no answer at all, which is why a single call is expected below.
    EXPECT_FALSE(m_input->DescribeSelectorItem(8, 0xFFFD, 4));  // past the highest item
    auto calls = Sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "AnswerSelectorValueText");
    EXPECT_EQ(calls[0].n, (Numbers{7, 4}));
    EXPECT_EQ(calls[0].t, (std::vector<Text>{"item 2"}));
}

// The values are set after binding and read back through the input's getters at the moment of the
// question. The test input shows a modifier's raw value divided by ten, so 1200 is answered
// together with the text "120.0".
TEST_F(ExploreTest, CurrentValuesAnswerByKind) {
    m_input->SetModifier(0xFFFD, 0, 1200);
    m_input->SetSelector(0xFFFD, 0, 2);
    m_input->SetText(0xFFFC, 0, "Synth");
    EXPECT_TRUE(m_input->AnswerCurrentValue(1, ControlKind::Modifier, 0xFFFD, 0));
    EXPECT_TRUE(m_input->AnswerCurrentValue(2, ControlKind::Selector, 0xFFFD, 0));
    EXPECT_TRUE(m_input->AnswerCurrentValue(3, ControlKind::Text, 0xFFFC, 0));
    // Text 0xFFFD is declared but was given no value. Being declared is not enough: without a
    // value from the getter nothing is sent.
    EXPECT_FALSE(m_input->AnswerCurrentValue(4, ControlKind::Text, 0xFFFD, 0));  // the getter fails
    auto calls = Sent();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "AnswerModifierValue");
    EXPECT_EQ(calls[0].n, (Numbers{1, 1200}));
    EXPECT_EQ(calls[0].t, (std::vector<Text>{"120.0", ""}));
    EXPECT_EQ(calls[1].op, "AnswerSelectorValue");
    EXPECT_EQ(calls[1].n, (Numbers{2, 2}));
    EXPECT_EQ(calls[2].op, "AnswerTextValue");
    EXPECT_EQ(calls[2].t, (std::vector<Text>{"Synth"}));

    // The hook count is taken first because the earlier questions have already logged their getter
    // calls.
    const size_t hooks = m_input->Hooks().size();
    EXPECT_FALSE(m_input->AnswerCurrentValue(5, static_cast<ControlKind>(0x40), 0xFFFD, 0));
    EXPECT_EQ(m_input->Hooks().size(), hooks);  // no getter for an unknown kind
}

// Kind None is asked for deliberately. Mode 5 looks at the first record, which in an empty table
// is the terminator, and the terminator's own kind is None: it must still not be described as a
// control.
TEST_F(InputTest, EmptyInputExploresNothingAndQueriesNothing) {
    Bind();
    for (uint16_t mode : {1, 2, 3, 4, 5}) {
        for (ControlKind kind : {ControlKind::None, ControlKind::Modifier, ControlKind::Text}) {
            EXPECT_FALSE(m_input->DescribeControl(1, kind, mode, 0xFFFD)) << mode;
        }
    }
    m_input->OnInput_QueryCurrentValues(m_input->GetInput(), CPT::CEndPoint(3));
    EXPECT_TRUE(Sent().empty());
}

// Unlike modifiers, whose refreshes wait for the timer, these two kinds are sent back while the
// message is being handled, so the test never fires the timer. Both controls have the number
// 0xFFFD, and the kind of message decides which one is meant.
TEST_F(InputTest, SelectorsAndTextsAreEchoedAtOnce) {
    m_input->Declare(ControlKind::Selector, 0xFFFD, "Bank");
    m_input->Declare(ControlKind::Text, 0xFFFD, "Load");
    Bind();
    Deliver(fake::Message::Selector(0xFFFD, 0, 3));
    Deliver(fake::Message::Text(0xFFFD, 0, "Synth"));
    auto calls = Sent();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "RefreshSelectorValue");
    // After the leading 1 come the control, the index and the value. A text refresh has no number
    // for its value, which travels in the text list instead.
    EXPECT_EQ(calls[0].n, (Numbers{1, 0xFFFD, 0, 3, 0}));
    EXPECT_EQ(calls[0].t, (std::vector<Text>{"item 3"}));
    EXPECT_EQ(calls[1].op, "RefreshTextValue");
    EXPECT_EQ(calls[1].n, (Numbers{1, 0xFFFD, 0, 0}));
    EXPECT_EQ(calls[1].t, (std::vector<Text>{"Synth"}));
    // A start and an end line for each of the two messages.
    EXPECT_EQ(LinesWith("OnInput_Message").size(), 4u);

    // A change the input refuses leaves the network without an echo.
    m_chai.m_recorder.Clear();
    // From here on the test input turns changes down. The echo confirms a change that was taken,
    // so a refused one must not produce it.
    m_input->m_accept = false;
    Deliver(fake::Message::Selector(0xFFFD, 0, 1));
    Deliver(fake::Message::Text(0xFFFD, 0, "Other"));
    EXPECT_TRUE(Sent().empty());
}

// The event reaches its hook as 31, which is 0x1F, and the message of unknown type reaches no
// hook. Of the two source changes only the one with state 1 is reported as a loss, 171 being 0xAB;
// state 2 is traced and nothing more.
TEST_F(InputTest, EventsSourcesAndUnknownMessagesAreNotEchoed) {
    m_input->Declare(ControlKind::Modifier, 0xFFFD, "Gain");
    Bind();
    Deliver(fake::Message::Event(0x1F));
    Deliver(fake::Message::OfType(0x8400));
    m_input->OnInput_SourceChange(m_input->GetInput(), 0xAB, 1);
    m_input->OnInput_SourceChange(m_input->GetInput(), 0xCD, 2);
    EXPECT_EQ(m_input->Hooks(), (Strings{"event 31", "source lost 171"}));
    EXPECT_TRUE(Sent().empty());
    // The stopped timer shows that no refresh was left waiting either; an empty recorder alone
    // would not prove that.
    EXPECT_FALSE(RefreshTimer()->IsRunning());
    EXPECT_EQ(
        LinesWith("OnInput_SourceChange"),
        (Strings{"CCHAIInput::OnInput_SourceChange() start\n", "CCHAIInput::OnInput_SourceChange() end\n",
                 "CCHAIInput::OnInput_SourceChange() start\n", "CCHAIInput::OnInput_SourceChange() end\n"}));
}

// The sum has to be formed in more than 16 bits and then held to 0..65535. For example, 65500 +
// 100 is 65600 and becomes 65535, where 16-bit arithmetic would wrap to 64, and 10 - 50 is -40 and
// becomes 0. The extreme deltas also have cases that stay in range, such as 40000 - 32768 = 7232.
TEST_F(InputTest, RelativeDeltasAreClamped) {
    struct Case {
        uint16_t current;
        int16_t delta;
        uint16_t expected;
    };
    const Case cases[] = {
        {100, -50, 50},    {10, -50, 0},           {0, -1, 0}, {65500, 100, 65535},   {65535, 1, 65535},
        {0, 32767, 32767}, {65535, -32768, 32767}, {5, 0, 5},  {32768, 32767, 65535}, {40000, -32768, 7232}};
    for (const Case& c : cases) {
        EXPECT_EQ(CCHAIInput::ApplyRelativeDelta(c.current, c.delta), c.expected)
            << c.current << " " << c.delta;
    }
}

// The values go out in table order and directly, without the timer. The title has no value, so the
// text at the head of the table sends nothing and does not stop the walk.
TEST_F(InputTest, FullQueryWalksEveryIndexOfEveryControl) {
    m_input->Declare(ControlKind::Text, 0xFFFD, "Title", 0x400);
    // The last argument is the index count. Its value at index 3 is expected below, so the walk
    // includes the count itself.
    m_input->Declare(ControlKind::Modifier, 0xFFFD, "Level", 0, 3);
    m_input->Declare(ControlKind::Selector, 0xFFFD, "Bank");
    Bind();
    m_input->SetModifier(0xFFFD, 1, 10);
    m_input->SetModifier(0xFFFD, 3, 30);  // index 2 cannot be read and is skipped
    m_input->SetSelector(0xFFFD, 0, 1);
    m_input->OnInput_QueryCurrentValues(m_input->GetInput(), CPT::CEndPoint(3));
    auto calls = Sent();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "RefreshModifierValue");
    EXPECT_EQ(calls[0].n, (Numbers{1, 0xFFFD, 1, 10, 0}));
    EXPECT_EQ(calls[1].n, (Numbers{1, 0xFFFD, 3, 30, 0}));
    EXPECT_EQ(calls[2].op, "RefreshSelectorValue");
    EXPECT_EQ(calls[2].n, (Numbers{1, 0xFFFD, 0, 1, 0}));
    EXPECT_EQ(LinesWith("QueryCurrentValues"), (Strings{"CCHAIInput::OnInput_QueryCurrentValues() start\n",
                                                        "CCHAIInput::OnInput_QueryCurrentValues() end\n"}));
}

// A control declared without an index count is asked at index 0 alone, so one query gives one
// refresh. The first query sent nothing, which is why the recorder need not be cleared before the
// second.
TEST_F(InputTest, FullQueryOfOneTextSendsItOnceAtIndexZero) {
    m_input->Declare(ControlKind::Text, 0xFFFD, "Name");
    Bind();
    m_input->OnInput_QueryCurrentValues(m_input->GetInput(), CPT::CEndPoint(3));
    EXPECT_TRUE(Sent().empty());  // the getter fails: nothing
    m_input->SetText(0xFFFD, 0, "Host");
    m_input->OnInput_QueryCurrentValues(m_input->GetInput(), CPT::CEndPoint(3));
    auto calls = Sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "RefreshTextValue");
    EXPECT_EQ(calls[0].n, (Numbers{1, 0xFFFD, 0, 0}));
}

// When the library gives no input, the input stays unbound and answers nothing.
TEST_F(InputTest, InputTheLibraryDidNotCreateAnswersNothing) {
    m_input->Declare(ControlKind::Modifier, 0xFFFD, "Gain");
    m_input->Declare(ControlKind::Selector, 0xFFFD, "Bank");
    // The failure must be set before Bind, since Initialize is where the library is asked for the
    // input.
    m_chai.m_failCreateInput = true;
    Bind("Broken");
    EXPECT_FALSE(m_input->IsBound());
    // Both controls get readable values, so the silence below comes from the missing input and not
    // from a failing getter.
    m_input->SetModifier(0xFFFD, 0, 5);
    m_input->SetSelector(0xFFFD, 0, 1);
    EXPECT_FALSE(m_input->DescribeControl(1, ControlKind::Modifier, 1, 0));
    EXPECT_FALSE(m_input->DescribeSelectorItem(1, 0xFFFD, 0));
    EXPECT_FALSE(m_input->AnswerCurrentValue(1, ControlKind::Modifier, 0xFFFD, 0));
    Deliver(fake::Message::Modifier(0xFFFD, 0, 9, false));
    Deliver(fake::Message::Selector(0xFFFD, 0, 2));
    m_input->ScheduleModifierRefresh(0xFFFD, 0);
    m_input->SendModifierValue(0xFFFD, 0);
    m_input->SendSelectorValue(0xFFFD, 0);
    m_input->OnInput_QueryCurrentValues(nullptr, CPT::CEndPoint(3));
    // With learning on, sending a modifier value would also announce the control, so this covers
    // the second kind of message that an unbound input has to hold back.
    m_engine.SetLearning(true);
    m_input->SendModifierValue(0xFFFD, 0);
    EXPECT_TRUE(Sent().empty());
    // Slot 9 is the first to be filled, so finding it idle shows that neither the delivered
    // modifier nor the direct scheduling left a key behind.
    EXPECT_EQ(m_input->PendingRefresh(9), 0xFFFE0000u);
    m_input.reset();  // and goes without touching the library
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
