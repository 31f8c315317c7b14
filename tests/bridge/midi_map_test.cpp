// The MIDI map on its own: the file's strict reading, the decoding of controllers into 14-bit and NRPN values,
// every mode against controls of a fake target, soft takeover, learn, and the feedback messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "midi/midi_decoder.h"
#include "midi/midi_map_file.h"
#include "midi/midi_mapper.h"

namespace {

using namespace qvbridge::midi;
using Kind = CControlView::Kind;

// The map file counts channels from 1 to 16, while a key holds them from 0, so "cc14 16 7" has to
// come back as channel 15 and "nrpn 2 300" as channel 1. Controller and NRPN numbers are kept as
// written.
TEST(MidiMapFile, ReadsEveryFormAndWritesWhatItRead) {
    std::string text = R"({"mappings": [
        {"midi": "cc 1 74", "path": "/Keys/Synth/Parameters/Cutoff"},
        {"midi": "cc14 16 7", "path": "/A", "pickup": true},
        {"midi": "nrpn 2 300", "path": "/B"},
        {"midi": "note 10 36", "path": "/C", "mode": "toggle"},
        {"midi": "pb 1", "path": "/D"},
        {"midi": "pc 3", "path": "/E"},
        {"midi": "at 4", "path": "/F"},
        {"midi": "cc 1 16", "path": "/G", "mode": "relative-signed-bit", "step": 0.01},
        {"midi": "cc 1 17", "path": "/H", "mode": "next"}
    ]})";
    std::vector<CBinding> bindings;
    std::string error;
    ASSERT_TRUE(ParseMap(text, "map.json", bindings, error)) << error;
    ASSERT_EQ(bindings.size(), 9u);
    EXPECT_EQ(bindings[1].key, (CMidiKey{MessageType::Cc14, 15, 7}));
    EXPECT_TRUE(bindings[1].pickup);
    EXPECT_EQ(bindings[2].key, (CMidiKey{MessageType::Nrpn, 1, 300}));
    EXPECT_EQ(bindings[3].mode, Mode::Toggle);
    EXPECT_EQ(bindings[7].step, 0.01);
    // Reading, writing and reading again must end in equal bindings, so a form that MapText wrote
    // differently from what ParseMap takes would show here.
    std::vector<CBinding> again;
    ASSERT_TRUE(ParseMap(MapText(bindings), "again", again, error)) << error;
    EXPECT_EQ(again, bindings);
}

// Each case breaks one rule in an otherwise small map. Entries are counted from 1, and the message
// is quoted as the file spells it: "cc  1  1" keeps its double spaces in the error, yet still
// counts as the same message as "cc 1 1".
TEST(MidiMapFile, EveryFaultNamesTheFileTheEntryAndTheReason) {
    struct CCase {
        const char* text;
        // Only a part of the expected error; the file name in front is checked for every case in
        // the loop.
        const char* says;
    } cases[] = {
        {"{", "map.json: not JSON"},
        {"[]", "map.json: the file holds an object"},
        {R"({"mapping": []})", "unknown key \"mapping\""},
        {R"({"mappings": {}})", "\"mappings\" is missing or not a list"},
        {R"({"mappings": [{"midi": "cc 1 74", "path": "/a", "colour": 1}]})",
         "entry 1 (\"cc 1 74\"): unknown key \"colour\""},
        {R"({"mappings": [{"midi": "cc 17 74", "path": "/a"}]})",
         "entry 1 (\"cc 17 74\"): channel \"17\" is not 1 to 16"},
        {R"({"mappings": [{"midi": "cc 1 128", "path": "/a"}]})", "is not 0 to 127"},
        {R"({"mappings": [{"midi": "cc14 1 40", "path": "/a"}]})", "is not 0 to 31"},
        {R"({"mappings": [{"midi": "sysex 1", "path": "/a"}]})", "unknown MIDI message \"sysex\""},
        {R"({"mappings": [{"midi": "pb 1 2", "path": "/a"}]})", "\"pb\" takes a channel"},
        {R"({"mappings": [{"midi": "cc 1 1", "path": "/a", "mode": "fast"}]})", "unknown mode \"fast\""},
        {R"({"mappings": [{"midi": "note 1 1", "path": "/a", "mode": "relative"}]})", "takes a cc message"},
        {R"({"mappings": [{"midi": "cc 1 1", "path": "/a", "mode": "relative", "step": 2}]})",
         "\"step\" is a part"},
        {R"({"mappings": [{"midi": "cc 1 1", "path": "/a", "mode": "toggle", "pickup": true}]})",
         "\"pickup\" is for the absolute mode"},
        {R"({"mappings": [{"midi": "cc 1 1"}]})", "\"path\" is missing"},
        {R"({"mappings": [{"midi": "cc 1 1", "path": "a"}]})", "is not an address"},
        {R"({"mappings": [{"midi": "cc 1 1", "path": "/a"}, {"midi": "cc  1  1", "path": "/b"}]})",
         "entry 2 (\"cc  1  1\"): entry 1 maps the same message"},
    };
    for (const CCase& c : cases) {
        // One binding is there beforehand, so that a parse that cleared or filled the list before
        // failing would change the size checked below.
        std::vector<CBinding> bindings{CBinding{}};
        std::string error;
        EXPECT_FALSE(ParseMap(c.text, "map.json", bindings, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << "\n" << error;
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the error begins with the file's name.
        EXPECT_EQ(error.rfind("map.json: ", 0), 0u) << error;
        EXPECT_EQ(bindings.size(), 1u) << "a failed read changes nothing";
    }
}

TEST(MidiMapFile, AMissingFileIsCreatedAndABadOneIsLeftAlone) {
    // The process id keeps test runs that go on at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("qv-midi-map-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "map.json").string();
    std::vector<CBinding> bindings;
    std::string error;
    ASSERT_TRUE(LoadMapFile(path, bindings, error)) << error;
    EXPECT_TRUE(bindings.empty());
    // The second load reads the file that the first one made, so an empty map must be written in a
    // form that the strict reader accepts.
    ASSERT_TRUE(LoadMapFile(path, bindings, error)) << "what it created reads back: " << error;

    std::string bad = "{\"mappings\": [{\"midi\": \"cc 1 1\", \"path\": \"/a\", \"typo\": 1}]}\n";
    std::ofstream(path) << bad;
    EXPECT_FALSE(LoadMapFile(path, bindings, error));
    std::stringstream after;
    after << std::ifstream(path).rdbuf();
    // Compared byte for byte: the faulty file is the user's own text, and a failed load must not
    // replace it with an empty or rewritten map.
    EXPECT_EQ(after.str(), bad);

    bindings = {CBinding{{MessageType::Cc, 0, 1}, "/a"}};
    ASSERT_TRUE(SaveMapFile(path, bindings, error)) << error;
    // No temporary file may stay beside the map once a save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::vector<CBinding> read;
    ASSERT_TRUE(LoadMapFile(path, read, error)) << error;
    EXPECT_EQ(read, bindings);
    std::filesystem::remove_all(dir);
}

// The decoder remembers the halves and selections it has seen on a channel, so the order of these
// calls matters. Each call returns the plain cc event first, then the 14-bit one, then the NRPN
// one where there is one.
TEST(MidiDecoder, FourteenBitAndNrpnValuesComeWhole) {
    CDecoder d;
    // The upper half alone already gives a 14-bit event with the lower half at zero: 0x40 << 7 is
    // 8192.
    auto msb = d.ControlChange(0, 7, 0x40);
    ASSERT_EQ(msb.size(), 2u);
    EXPECT_EQ(msb[1].key, (CMidiKey{MessageType::Cc14, 0, 7}));
    EXPECT_EQ(msb[1].value, 0x40 << 7);
    // Controller 39 is 7 + 32, the lower half of controller 7. The shift binds before the or, so
    // the value is 8192 + 17 = 8209.
    auto lsb = d.ControlChange(0, 39, 0x11);
    ASSERT_EQ(lsb.size(), 2u);
    EXPECT_EQ(lsb[1].value, 0x40 << 7 | 0x11);

    // Controllers 99 and 98 choose the NRPN by the upper and lower 7 bits of its number, here 2 *
    // 128 + 44 = 300. They are marked as selections so that learn can pass over them.
    EXPECT_TRUE(d.ControlChange(1, 99, 2)[0].selection);
    EXPECT_TRUE(d.ControlChange(1, 98, 44)[0].selection);
    d.ControlChange(1, 6, 0x7F);
    // Controller 38 completes the data entry begun by controller 6: 0x7F << 7 | 0x7F is 16383, the
    // highest 14-bit value.
    auto data = d.ControlChange(1, 38, 0x7F);
    ASSERT_EQ(data.size(), 3u);  // cc 38, the LSB of cc14 6, and the NRPN
    EXPECT_EQ(data[2].key, (CMidiKey{MessageType::Nrpn, 1, 2 * 128 + 44}));
    EXPECT_EQ(data[2].value, 16383);
    // After an RPN selection, data entry is no NRPN's.
    d.ControlChange(1, 101, 0);
    d.ControlChange(1, 100, 0);
    // Two events are the plain cc 6 and the 14-bit one; a third would mean that NRPN 300 was still
    // selected.
    EXPECT_EQ(d.ControlChange(1, 6, 1).size(), 2u);
}

// The same byte means something else in each encoding. Relative is two's complement in 7 bits (127
// - 128 = -1), binary offset counts from 64 (63 - 64 = -1), and signed bit takes 64 as the sign
// and the rest as the size (67 = 64 + 3, so -3).
TEST(MidiRelative, EncodingsGiveTheirDeltas) {
    struct CCase {
        Mode mode;
        int value, delta;
    } cases[] = {
        {Mode::Relative, 1, 1},
        {Mode::Relative, 127, -1},
        {Mode::Relative, 64, -64},
        {Mode::Relative, 0, 0},
        {Mode::RelativeBinaryOffset, 65, 1},
        {Mode::RelativeBinaryOffset, 63, -1},
        {Mode::RelativeBinaryOffset, 64, 0},
        {Mode::RelativeSignedBit, 3, 3},
        {Mode::RelativeSignedBit, 67, -3},
    };
    for (const CCase& c : cases)
        EXPECT_EQ(Delta(c.mode, c.value), c.delta) << ModeName(c.mode) << " " << c.value;
}

// Controls that take what is set at once, as a host that echoes every change.
class CFakeTarget : public CTarget {
  public:
    std::map<std::string, CControlView> controls;
    // Every set in its order, so that a test can tell "nothing was sent" from "the same value was
    // sent again".
    std::vector<std::pair<std::string, std::int32_t>> sets;
    std::string touched;

    std::optional<CControlView> Control(const std::string& path) const override {
        // A path that is not there gives no control instead of being created, which the tests of
        // missing paths rely on.
        auto it = controls.find(path);
        return it == controls.end() ? std::nullopt : std::optional<CControlView>(it->second);
    }
    std::string Set(const std::string& path, std::int32_t value) override {
        sets.emplace_back(path, value);
        controls[path].value = value;
        return "";
    }
    std::string Touched() const override { return touched; }
};

// Tests build a mapper over the fake target and feed it decoded messages with a time of their own,
// so that time-dependent behaviour is tested without waiting.
class MidiMapper : public ::testing::Test {
  protected:
    MidiMapper() {
        // The second field is the current value and the third the last item's number: the selector
        // stands at 2 and goes up to 4.
        target.controls["/mod"] = {Kind::Modifier, 0, 0, true};
        target.controls["/sel"] = {Kind::Selector, 2, 4, true};
        target.controls["/text"] = {Kind::Text, 0, 0, true};
    }
    CMapper Make(std::vector<CBinding> bindings) {
        return CMapper(std::move(bindings), [this](const std::string& w) { warnings.push_back(w); });
    }
    // All calls share one decoder, so a lower half sent here joins the upper half sent before it.
    void Cc(CMapper& m, int channel, int controller, int value) {
        m.OnEvents(decoder.ControlChange(channel, controller, value), target, now);
        now += std::chrono::seconds(1);  // each move on its own, after the host has shown the last
    }
    std::int32_t Value(const std::string& path) { return target.controls[path].value; }

    CFakeTarget target;
    CDecoder decoder;
    Clock::time_point now = Clock::now();
    std::vector<std::string> warnings;
};

TEST_F(MidiMapper, AbsoluteScalesTheMessageOntoTheControl) {
    CMapper m = Make({{{MessageType::Cc, 0, 74}, "/mod"},
                      {{MessageType::Cc14, 0, 7}, "/sel"},
                      {{MessageType::Cc14, 0, 8}, "/mod2"}});
    target.controls["/mod2"] = {Kind::Modifier, 0, 0, true};
    Cc(m, 0, 74, 127);
    EXPECT_EQ(Value("/mod"), 65535);
    // 64 * 65535 / 127 is 33025.5 and a little more, so it is rounded to 33026, not cut off.
    Cc(m, 0, 74, 64);
    EXPECT_EQ(Value("/mod"), 33026);
    Cc(m, 0, 7, 127);
    Cc(m, 0, 39, 127);
    EXPECT_EQ(Value("/sel"), 4);
    // Full resolution: 14 bits reach values a 7-bit message cannot.
    Cc(m, 0, 8, 0);
    // One step of the lower half is 65535 / 16383, about 4, where the smallest step of a 7-bit
    // message is about 516.
    Cc(m, 0, 40, 1);
    EXPECT_EQ(Value("/mod2"), 4);
}

TEST_F(MidiMapper, RelativeTicksMoveAStepFromTheLastValueSent) {
    CMapper m = Make({{{MessageType::Cc, 0, 16}, "/mod", Mode::Relative},
                      {{MessageType::Cc, 0, 17}, "/mod", Mode::RelativeBinaryOffset, false, 0.25},
                      {{MessageType::Cc, 0, 18}, "/sel", Mode::RelativeSignedBit}});
    target.controls["/mod"].value = 1000;
    // Two quick ticks before the host shows the first: both count.
    m.OnEvents(decoder.ControlChange(0, 16, 1), target, now);
    target.controls["/mod"].value = 1000;  // not shown yet
    m.OnEvents(decoder.ControlChange(0, 16, 2), target, now);
    // The ticks go 1000 + 512 = 1512, then 1512 + 2 * 512 = 2536. Counting the second from the
    // 1000 still shown would give 2024 and lose the first.
    EXPECT_EQ(Value("/mod"), 1000 + 3 * 512);
    now += std::chrono::seconds(1);
    Cc(m, 0, 17, 65);
    // 65 is one tick up in binary offset, and a step of 0.25 is a quarter of the range, 16384,
    // instead of the default 512.
    EXPECT_EQ(Value("/mod"), 2536 + 16384) << "its own step";
    // In two's complement 64 is -64 ticks: 18920 - 64 * 512 is below zero, so the value stops at
    // 0.
    Cc(m, 0, 16, 64);
    EXPECT_EQ(Value("/mod"), 0) << "clamped at the bottom";
    // 65 is the sign bit and 1, one tick down, which takes the selector from item 2 to item 1.
    Cc(m, 0, 18, 65);
    EXPECT_EQ(Value("/sel"), 1) << "one item a tick";
}

TEST_F(MidiMapper, ButtonsToggleTriggerAndStep) {
    CMapper m = Make({{{MessageType::Note, 9, 36}, "/mod", Mode::Toggle},
                      {{MessageType::Cc, 0, 20}, "/sel", Mode::Next},
                      {{MessageType::Cc, 0, 21}, "/sel", Mode::Prev},
                      {{MessageType::Cc, 0, 22}, "/mod2", Mode::Trigger}});
    target.controls["/mod2"] = {Kind::Modifier, 0, 0, true};
    m.OnEvent(decoder.Note(9, 36, 100), target, now);
    EXPECT_EQ(Value("/mod"), 65535);
    // A note with velocity 0 counts as a release, while the velocity of 1 below is still a press.
    m.OnEvent(decoder.Note(9, 36, 0), target, now += std::chrono::seconds(1));
    EXPECT_EQ(Value("/mod"), 65535) << "a release does nothing";
    m.OnEvent(decoder.Note(9, 36, 1), target, now += std::chrono::seconds(1));
    EXPECT_EQ(Value("/mod"), 0);
    // From item 2 the presses lead to 3, then 4, then nowhere; the 0 between them is a release and
    // moves nothing.
    Cc(m, 0, 20, 127);
    Cc(m, 0, 20, 0);
    Cc(m, 0, 20, 127);
    Cc(m, 0, 20, 127);
    EXPECT_EQ(Value("/sel"), 4) << "next stops at the last item";
    Cc(m, 0, 21, 127);
    EXPECT_EQ(Value("/sel"), 3);
    Cc(m, 0, 22, 127);
    EXPECT_EQ(Value("/mod2"), 65535);
}

TEST_F(MidiMapper, ProgramChangePicksTheItemOfItsNumber) {
    CMapper m = Make({{{MessageType::Program, 0, 0}, "/sel"}});
    // The program number is the item's number and is not scaled: 3 of 127 scaled onto five items
    // would land on item 0.
    m.OnEvent(decoder.Program(0, 3), target, now);
    EXPECT_EQ(Value("/sel"), 3);
    // A number past the last item is refused with a warning, not clamped to item 4.
    m.OnEvent(decoder.Program(0, 9), target, now);
    EXPECT_EQ(Value("/sel"), 3) << "no item 9";
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(MidiMapper, PickupTakesOverOnlyOnceTheKnobReachesTheValue) {
    CMapper m = Make({{{MessageType::Cc, 0, 1}, "/mod", Mode::Absolute, true}});
    target.controls["/mod"].value = 32768;  // 50 %
    Cc(m, 0, 1, 10);
    Cc(m, 0, 1, 40);
    EXPECT_TRUE(target.sets.empty()) << "far below: the control stays";
    // The knob went from 40 (about 20641) to 70 (about 36122), past 32768 without ever meeting it
    // exactly, so crossing the value has to be enough.
    Cc(m, 0, 1, 70);  // passes 50 %
    ASSERT_EQ(target.sets.size(), 1u);
    Cc(m, 0, 1, 30);
    EXPECT_EQ(Value("/mod"), 15481) << "taken over, it follows";
    // Moved elsewhere: let go until the knob comes to the new value.
    target.controls["/mod"].value = 60000;
    // 60000 is not the 15481 that the mapper sent last, so this counts as a move made elsewhere.
    m.OnHostValue("/mod", target);
    Cc(m, 0, 1, 20);
    EXPECT_EQ(Value("/mod"), 60000);
    // An echo of what it sent is no move elsewhere.
    Cc(m, 0, 1, 117);
    // The move to 117 (60375) crossed 60000 and took over again, so this one sends 60891; the host
    // value reported next is that same number.
    Cc(m, 0, 1, 118);
    m.OnHostValue("/mod", target);
    Cc(m, 0, 1, 100);
    EXPECT_EQ(Value("/mod"), 51602);
}

TEST_F(MidiMapper, LearnReplacesWhatTheMessageOrThePathHadAndWidensToFourteenBits) {
    CMapper m = Make({{{MessageType::Cc, 0, 1}, "/sel"}, {{MessageType::Cc, 0, 2}, "/mod"}});
    m.Learn("/mod");
    // Learning "/mod" from cc 1 removes both old bindings: the one that cc 1 had to "/sel" and the
    // one that "/mod" had from cc 2.
    EXPECT_TRUE(m.OnEvents(decoder.ControlChange(0, 1, 5), target, now));
    ASSERT_EQ(m.Bindings().size(), 1u);
    EXPECT_EQ(m.Bindings()[0], (CBinding{{MessageType::Cc, 0, 1}, "/mod"}));
    EXPECT_TRUE(target.sets.empty()) << "the learnt message drives nothing";
    // Its LSB right behind: the knob is a 14-bit one.
    m.OnEvents(decoder.ControlChange(0, 33, 5), target, now + std::chrono::milliseconds(2));
    // Controller 33 is 1 + 32, so the binding just learnt is widened in place of a second one
    // being made.
    EXPECT_EQ(m.Bindings()[0].key, (CMidiKey{MessageType::Cc14, 0, 1}));

    // NRPN: the selection is passed over, the data entry learnt.
    m.Learn("/sel");
    now += std::chrono::seconds(1);
    for (int cc : {99, 98, 6})
        m.OnEvents(decoder.ControlChange(3, cc, cc == 6 ? 9 : 1), target, now);
    // The selection 99 = 1 and 98 = 1 gives NRPN 1 * 128 + 1 = 129. A new binding goes to the end
    // of the list.
    EXPECT_EQ(m.Bindings().back(), (CBinding{{MessageType::Nrpn, 3, 129}, "/sel"}));

    // The touched control, while the host learns.
    m.Learn("");
    // With an empty path the target comes from what the host reports as touched; until there is
    // one, a message is not used up and learning goes on.
    m.OnEvent(decoder.Note(0, 40, 100), target, now);
    EXPECT_TRUE(m.Learning()) << "nothing touched yet";
    target.touched = "/mod";
    EXPECT_TRUE(m.OnEvent(decoder.Note(0, 40, 100), target, now));
    EXPECT_EQ(m.Bindings().back(), (CBinding{{MessageType::Note, 0, 40}, "/mod"}));
    EXPECT_TRUE(m.Forget("/mod"));
    EXPECT_FALSE(m.Forget("/mod"));
}

// Messages come in the order of the bindings. The status byte carries the channel from 0, as in
// 0xB1. A 14-bit controller sends its upper half first, an NRPN its selection (2 * 128 + 44 = 300)
// before its data. The Next binding sends nothing, having no value to show.
TEST_F(MidiMapper, FeedbackShowsTheValueInTheMappedMessage) {
    target.controls["/mod"].value = 65535;
    CMapper m = Make({{{MessageType::Cc, 1, 74}, "/mod"},
                      {{MessageType::Cc14, 0, 7}, "/mod"},
                      {{MessageType::Nrpn, 0, 300}, "/mod"},
                      {{MessageType::PitchBend, 2, 0}, "/mod"},
                      {{MessageType::Note, 0, 36}, "/mod", Mode::Toggle},
                      {{MessageType::Cc, 0, 10}, "/mod", Mode::Next},
                      {{MessageType::Program, 4, 0}, "/sel"}});
    EXPECT_EQ(m.Feedback("/mod", target), (std::vector<COutMessage>{{0xB1, 74, 127},
                                                                    {0xB0, 7, 127},
                                                                    {0xB0, 39, 127},
                                                                    {0xB0, 99, 2},
                                                                    {0xB0, 98, 44},
                                                                    {0xB0, 6, 127},
                                                                    {0xB0, 38, 127},
                                                                    {0xE2, 127, 127},
                                                                    {0x90, 36, 127}}));
    EXPECT_EQ(m.Feedback("/sel", target), (std::vector<COutMessage>{{0xC4, 2, 0}}));
    target.controls["/mod"].value = 0;
    // At zero the toggle's note is sent as a note-off, so that a lit pad goes dark; it is last
    // because its binding is the last that answers for "/mod".
    EXPECT_EQ(m.Feedback("/mod", target).back(), (COutMessage{0x80, 36, 0x40}));
}

TEST_F(MidiMapper, AMissingPathOrATextControlIsSaidOnce) {
    CMapper m = Make({{{MessageType::Cc, 0, 1}, "/later"}, {{MessageType::Cc, 0, 2}, "/text"}});
    m.CheckPaths(target);
    Cc(m, 0, 1, 3);
    Cc(m, 0, 1, 4);
    Cc(m, 0, 2, 4);
    Cc(m, 0, 2, 5);
    // One warning for each path, although the paths were checked once and each message then came
    // twice.
    EXPECT_EQ(warnings.size(), 2u);
    target.controls["/later"] = {Kind::Modifier, 0, 0, true};
    // The same mapper finds the control now, so a path that was reported missing must not be given
    // up for good.
    Cc(m, 0, 1, 127);
    EXPECT_EQ(Value("/later"), 65535) << "it works once it appears";
}

}  // namespace
