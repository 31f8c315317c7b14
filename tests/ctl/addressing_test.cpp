// quorvantis-ctl's command line, paths and values: what each form means, and the reason each bad one gets.
#include <gtest/gtest.h>

#include "address.h"
#include "link.h"
#include "options.h"

namespace {

using qvctl::CCtlError;
using Kind = qvctl::CCtlError::Kind;

// Splits a line into words the way a simple shell would: a space ends a word unless a single quote
// is open, and the quotes themselves are dropped. So "get 'Keys/PlugIn 0/Parameters/Cutoff'" gives
// two words, the second with its space kept. There is no escape character, and a quote left open
// runs to the end of the line.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            // Runs of spaces, or a space at the start, leave the word empty; skipping it keeps
            // empty arguments away from the parser.
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no space after it to push it, so it is added here. An empty line adds
    // nothing and yields an empty list.
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// Runs f and hands back a copy of the CCtlError it throws, or nullopt when it returns normally, so
// that a caller can check kind and text after the throw. An exception of another type passes
// through and fails the test in GoogleTest.
template <typename F>
std::optional<CCtlError> Failure(F&& f) {
    try {
        f();
    } catch (const CCtlError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(CtlOptions, CommandsArgumentsAndOptions) {
    struct Case {
        std::string line;
        qvctl::Command command;
        std::vector<std::string> args;
    };
    // Options may stand before, between or after the arguments and must not show up in args. A
    // leading minus alone does not make an option: "-0.1" and "-#100" stay values, and after "--"
    // even "-odd/name" is an argument. With --help the word "tree" is dropped, and a line without
    // a command gives None instead of an error.
    const Case cases[] = {
        {"tree", qvctl::Command::Tree, {}},
        {"--json tree Keys", qvctl::Command::Tree, {"Keys"}},
        {"get 'Keys/PlugIn 0/Parameters/Cutoff'", qvctl::Command::Get, {"Keys/PlugIn 0/Parameters/Cutoff"}},
        {"set Engine/BPM -0.1", qvctl::Command::Set, {"Engine/BPM", "-0.1"}},  // a negative step, no option
        {"set Engine/BPM -#100", qvctl::Command::Set, {"Engine/BPM", "-#100"}},
        {"set -- -odd/name 0.5", qvctl::Command::Set, {"-odd/name", "0.5"}},
        {"select Keys/Keys/Performance Chorus --no-wait",
         qvctl::Command::Select,
         {"Keys/Keys/Performance", "Chorus"}},
        {"watch Keys 'Engine' --count 3 --timeout 1.5", qvctl::Command::Watch, {"Keys", "Engine"}},
        {"learn on --once", qvctl::Command::Learn, {"on"}},
        {"--help tree", qvctl::Command::Help, {}},
        {"", qvctl::Command::None, {}},
        {"--json", qvctl::Command::None, {}},
        {"--version", qvctl::Command::Version, {}},
        {"completion bash", qvctl::Command::Completion, {"bash"}},
        {"next Keys/Keys/Performance", qvctl::Command::Next, {"Keys/Keys/Performance"}},
        {"load Drums 'Quorvantis EQ'", qvctl::Command::Load, {"Drums", "Quorvantis EQ"}},
        {"find cut", qvctl::Command::Find, {"cut"}},
        {"ls", qvctl::Command::Ls, {}},
    };
    for (const Case& c : cases) {
        // The second parameter is the token found in the environment; nullptr stands for none set.
        qvctl::COptions o = qvctl::ParseOptions(Words(c.line), nullptr);
        EXPECT_EQ(o.command, c.command) << c.line;
        EXPECT_EQ(o.args, c.args) << c.line;
    }
    // The brackets part the IPv6 address from the port, as the address has colons of its own. The
    // time-out is given in seconds but kept in milliseconds, so 1.5 becomes 1500.
    qvctl::COptions o = qvctl::ParseOptions(Words("--host [::1]:4000 --reply-timeout 50 --attempts 2 --items "
                                                  "0 --no-values watch --count 3 --timeout 1.5"),
                                            "from-env");
    EXPECT_EQ(o.host.family, 6);
    EXPECT_EQ(o.host.port, 4000);
    EXPECT_EQ(o.replyTimeout.count(), 50);
    EXPECT_EQ(o.attempts, 2);
    EXPECT_EQ(o.items, 0);
    EXPECT_FALSE(o.values);
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(o.duration->count(), 1500);
    EXPECT_EQ(o.token, "from-env");
    // A token on the command line wins over the one from the environment.
    EXPECT_EQ(qvctl::ParseOptions(Words("--token given tree"), "from-env").token, "given");
    EXPECT_EQ(qvctl::ParseOptions(Words("tree"), nullptr).host.ToString(), "127.0.0.1:9000");
}

TEST(CtlOptions, BadCommandLinesSayWhy) {
    // The second string need only occur somewhere in the error text, so a message may say more
    // than is listed here without breaking the test.
    const std::pair<std::string, std::string> cases[] = {
        {"frobnicate", "unknown command \"frobnicate\""},
        {"tree --bogus", "unknown option --bogus"},
        {"get", "usage: quorvantis-ctl get PATH"},
        {"set Engine/BPM", "usage: quorvantis-ctl set PATH VALUE"},
        {"learn maybe", "learn takes on or off"},
        {"learn", "usage: quorvantis-ctl learn on|off"},
        {"--host nowhere tree", "--host takes ADDRESS:PORT"},
        {"--host 127.0.0.1:0 tree", "--host takes ADDRESS:PORT with a port from 1"},
        {"--count 0 watch", "--count takes a whole number from 1"},
        {"--timeout -1 watch", "--timeout takes seconds"},
        {"--reply-timeout", "--reply-timeout needs a value"},
        {"find", "usage: quorvantis-ctl find TEXT"},
        {"unload", "usage: quorvantis-ctl unload DEVICE"},
        {"completion zsh", "completion is made for bash"},
    };
    for (const auto& [line, reason] : cases) {
        auto error = Failure([&] { qvctl::ParseOptions(Words(line), nullptr); });
        // Must be an ASSERT: the checks below dereference the optional, which is empty when the
        // bad line was accepted.
        ASSERT_TRUE(error) << line;
        EXPECT_EQ(error->kind, Kind::Usage) << line;
        EXPECT_NE(error->text.find(reason), std::string::npos) << line << ": " << error->text;
    }
}

// The tempo takes beats per minute on the host's scale (raw 0 is 1 BPM, each step 280 / 65535 BPM); any
// other modifier keeps its fractions.
TEST(CtlValues, TheTempoInBeatsPerMinute) {
    qvctl::CControl bpm;
    bpm.kind = qvctl::kModifier;
    bpm.name = "BPM";
    bpm.range =
        std::make_shared<const qvclient::CControlDetail>(qvclient::CControlDetail{"1", {}, "280", {}});
    // An absolute tempo is offset by the 1 BPM at raw 0: 128 gives (128 - 1) * 65535 / 280 =
    // 29724.8, rounded to 29725. By the same rule 280 gives 65301, not 65535. A relative step has
    // no offset, so +1bpm is 65535 / 280 = 234. Percentages and # values bypass the tempo scale.
    const std::tuple<const char*, bool, int> cases[] = {
        {"128", false, 29725}, {"128bpm", false, 29725}, {"128 BPM", false, 29725}, {"1", false, 0},
        {"280", false, 65301}, {"120.5", false, 27969},  {"+1bpm", true, 234},      {"-2.5", true, -585},
        {"50%", false, 32768}, {"#29725", false, 29725}, {"+#10", true, 10},
    };
    for (const auto& [text, relative, value] : cases) {
        qvctl::CSetValue v = qvctl::ParseSetValue(text, &bpm);
        EXPECT_EQ(v.relative, relative) << text;
        EXPECT_EQ(v.value, value) << text;
    }
    // 281 would land exactly on raw 65535, yet it is refused because the control's own range ends
    // at 280. "+200" would be a step of about 46811, more than a relative change may hold.
    for (const char* bad : {"0.5", "281", "128hz", "+200", "fast"}) {
        auto error = Failure([&] { qvctl::ParseSetValue(bad, &bpm); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind, Kind::Usage) << bad;
    }
    // The copy keeps the kind and the range 1 to 280 and differs in name alone, so the name
    // decides whether the tempo scale applies. Here 0.25 is a fraction, 0.25 * 65535 = 16383.75,
    // rounded to 16384; as a tempo it would lie below the range.
    qvctl::CControl gain = bpm;
    gain.name = "Gain";
    EXPECT_EQ(qvctl::ParseSetValue("0.25", &gain).value, 16384);
}

TEST(CtlPaths, NamesNumbersKindsIndicesAndEscapes) {
    // The path is read from its end: the last part is the control, the one before it the input,
    // and what precedes them is the chain of devices. Without brackets the index is 0.
    qvctl::CPath p = qvctl::ParsePath("Keys/PlugIn 0/Parameters/Cutoff");
    ASSERT_EQ(p.device.size(), 2u);
    EXPECT_EQ(p.device[0].name, "Keys");
    EXPECT_EQ(p.device[1].name, "PlugIn 0");
    EXPECT_EQ(p.input.name, "Parameters");
    EXPECT_EQ(p.control.name, "Cutoff");
    EXPECT_EQ(p.index, 0);

    // A # makes a part a number. For a control, the letter m, s or t after it fixes the kind as
    // well; without a letter the kind stays 0, which leaves it open until the path is resolved.
    p = qvctl::ParsePath("#3/#1/#m65533[2]");
    EXPECT_EQ(p.device[0].number, 3);
    EXPECT_EQ(p.input.number, 1);
    EXPECT_EQ(p.control.number, 65533);
    EXPECT_EQ(p.control.kind, qvctl::kModifier);
    EXPECT_EQ(p.index, 2);
    EXPECT_EQ(qvctl::ParsePath("In/#s7").control.kind, qvctl::kSelector);
    EXPECT_EQ(qvctl::ParsePath("In/#t7").control.kind, qvctl::kText);
    EXPECT_EQ(qvctl::ParsePath("In/#7").control.kind, 0);

    // The C++ literal doubles the backslashes: the path itself reads AC\/DC/In\\Out/Mix [dry]. An
    // escaped slash belongs to the name and does not split it, and two backslashes stand for one.
    p = qvctl::ParsePath("AC\\/DC/In\\\\Out/Mix [dry]");  // no index: "[dry]" is not a number
    EXPECT_EQ(p.device[0].name, "AC/DC");
    EXPECT_EQ(p.input.name, "In\\Out");
    EXPECT_EQ(p.control.name, "Mix [dry]");
    // JoinPath puts the escapes back, so its result can be parsed again into the same names.
    EXPECT_EQ(qvctl::JoinPath({"AC/DC", "In\\Out"}), "AC\\/DC/In\\\\Out");

    // In turn: a control without an input, an empty part, a # without a number, a kind letter
    // without a number, an index that is too large, and a negative number.
    for (const char* bad :
         {"BPM", "Engine//BPM", "Engine/#x", "Engine/#m", "Engine/BPM[70000]", "#-1/In/C"}) {
        auto error = Failure([&] { qvctl::ParsePath(bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind, Kind::Usage) << bad;
    }
}

TEST(CtlValues, AbsoluteRelativeFractionsPercentagesAndRaw) {
    // Without a control a plain number is a fraction of 65535, rounded to the nearest whole: 0.5
    // is 32767.5 and becomes 32768, -5% is -3276.75 and becomes -3277. A sign makes the value
    // relative, and a relative value may go down to -32768.
    const std::tuple<const char*, bool, int> cases[] = {
        {"0", false, 0},      {"1", false, 65535},       {"0.5", false, 32768}, {"50%", false, 32768},
        {"#123", false, 123}, {"#65535", false, 65535},  {"+0.1", true, 6554},  {"-5%", true, -3277},
        {"+#100", true, 100}, {"-#32768", true, -32768}, {".25", false, 16384},
    };
    for (const auto& [text, relative, value] : cases) {
        qvctl::CSetValue v = qvctl::ParseSetValue(text);
        EXPECT_EQ(v.relative, relative) << text;
        EXPECT_EQ(v.value, value) << text;
    }
    // Several of these sit just past a limit: #65536 for absolute raw values, -#32769 for relative
    // ones. +0.6 is a valid fraction but would be a step of 39321, too large for a relative
    // change. Exponents such as 1e3 are not read as numbers.
    for (const char* bad :
         {"", "1.5", "101%", "#65536", "+0.6", "-#32769", "abc", "0.5.5", "1e3", "#", "%"}) {
        auto error = Failure([&] { qvctl::ParseSetValue(bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind, Kind::Usage) << bad;
    }
}

// A tree as the explorer leaves it: a root, two tracks (one name twice), plug-ins below.
qvctl::CTree SampleTree() {
    qvctl::CTree t;
    // Devices are appended in the order of the calls below, so device number N sits at index N - 1
    // of t.devices. The path tests index the vector by that rule, so a new device belongs at the
    // end.
    auto device = [&](int dev, int parent, const char* name, std::vector<qvctl::CInput> inputs) {
        qvctl::CDevice d;
        d.dev = dev;
        d.parent = parent;
        d.name = name;
        d.inputs = std::move(inputs);
        d.listed = true;
        t.devices.push_back(d);
    };
    auto input = [](int number, const char* name, std::vector<qvctl::CControl> controls) {
        qvctl::CInput in;
        in.number = number;
        in.name = name;
        in.controls = std::move(controls);
        in.explored = true;
        return in;
    };
    auto control = [](int kind, int number, const char* name) {
        qvctl::CControl c;
        c.kind = kind;
        c.number = number;
        c.name = name;
        return c;
    };
    // The kinds are 16 for a modifier, 32 for a selector and 48 for a text. Two controls of one
    // input may share the number 0xFFFD (65533) when their kinds differ, which is what makes a
    // bare #65533 ambiguous.
    device(1, 0, "Host", {input(1, "Engine", {control(48, 0xFFFD, "Engine"), control(16, 0xFFFD, "BPM")})});
    device(2, 1, "Keys",
           {input(1, "Keys", {control(16, 0xFFFD, "Bank"), control(32, 0xFFFD, "Performance")})});
    // "Cutoff" and "cutoff" differ only in case, so that a lookup which ignores case finds two and
    // the exact spelling has to decide.
    device(3, 2, "PlugIn 0",
           {input(1, "Synth", {control(48, 0xFFFD, "Synth"), control(32, 0xFFFD, "Program")}),
            input(2, "Parameters", {control(16, 0xFFFD, "Cutoff"), control(16, 0xFFFC, "cutoff")})});
    device(4, 1, "Drums", {input(1, "Drums", {})});
    device(5, 1, "Drums", {input(1, "Drums", {})});
    return t;
}

// Resolves a path step by step, device, then input, then control, each looked up inside the one
// before, so the first part that fails decides the error. The result has the form "3/2/modifier
// 65533". A nonzero wanted names the kind the caller needs.
std::string Resolved(const qvctl::CTree& tree, const std::string& text, int wanted = 0) {
    qvctl::CPath p = qvctl::ParsePath(text);
    const qvctl::CDevice& d = qvctl::ResolveDevice(tree, p.device);
    const qvctl::CInput& in = qvctl::ResolveInput(d, p.input);
    const qvctl::CControl& c = qvctl::ResolveControl(in, p.control, wanted);
    return std::to_string(d.dev) + "/" + std::to_string(in.number) + "/" + qvctl::KindName(c.kind) + " " +
           std::to_string(c.number);
}

TEST(CtlResolve, PathsFindTheirControls) {
    const qvctl::CTree tree = SampleTree();
    const std::pair<const char*, const char*> cases[] = {
        {"Engine/BPM", "1/1/modifier 65533"},       // the root's own input, the root left out
        {"Host/Engine/BPM", "1/1/modifier 65533"},  // or named
        {"Engine/Engine", "1/1/text 65533"},        // name of a text and of the input alike
        {"Keys/Keys/Bank", "2/1/modifier 65533"},
        {"Keys/PlugIn 0/Parameters/Cutoff", "3/2/modifier 65533"},  // exact beats the other case
        {"Keys/PlugIn 0/Parameters/cutoff", "3/2/modifier 65532"},
        {"keys/plugin 0/synth/PROGRAM", "3/1/selector 65533"},  // without regard to case when unique
        {"#3/#2/#65532", "3/2/modifier 65532"},                 // numbers, the device anchored anywhere
        {"#3/Synth/#s65533", "3/1/selector 65533"},
        {"Keys/#3/#1/#t65533", "3/1/text 65533"},  // a number below a name: that child of it
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Resolved(tree, path), expected) << path;
    }
    // Synth has both a text and a selector numbered 65533; the wanted kind settles which one is
    // meant, where the same path without it is an error.
    EXPECT_EQ(Resolved(tree, "Keys/PlugIn 0/Synth/#65533", qvctl::kSelector), "3/1/selector 65533");
    // The reverse of resolving: the path is built from names, and the root's name is left out. The
    // second argument is the device number, not its index, so device 3 goes with devices[2].
    EXPECT_EQ(qvctl::ControlPath(tree, 3, tree.devices[2].inputs[1], tree.devices[2].inputs[1].controls[0]),
              "Keys/PlugIn 0/Parameters/Cutoff");
    EXPECT_EQ(qvctl::ControlPath(tree, 1, tree.devices[0].inputs[0], tree.devices[0].inputs[0].controls[1]),
              "Engine/BPM");
}

TEST(CtlResolve, UnknownAndAmbiguousNamesSayWhatThereIs) {
    const qvctl::CTree tree = SampleTree();
    // These paths are well formed, so they fail as Unknown and not as Usage. The last one has the
    // number 65533 in its input, but on a modifier, and the letter t rules that out.
    const std::pair<const char*, const char*> cases[] = {
        {"Nope/Engine/BPM", "no device \"Nope\""},
        {"Drums/Drums/X", "names several devices: Drums (#4), Drums (#5) (use the whole path or #N)"},
        {"Keys/Pedals/Bank", "has no input \"Pedals\" (it has \"Keys\")"},
        {"Keys/Keys/Tempo", "has no control \"Tempo\" (it has \"Bank\", \"Performance\")"},
        {"Keys/PlugIn 0/Synth/#65533", "has several controls #65533 (use #mN, #sN or #tN)"},
        {"#99/Engine/BPM", "no device \"#99\""},
        {"Keyz/Keys/Bank",
         "no device \"Keyz\" (there are \"Keys\", \"Drums\", \"Drums\"); did you mean \"Keys\"?"},
        {"Keys/PlugIn 9/Parameters/Cutoff", "(Keys has \"PlugIn 0\"); did you mean \"PlugIn 0\"?"},
        {"Keys/Keys/Bnk", "did you mean \"Bank\"?"},
        {"Keys/PlugIn 0/Parameters/#t65533", "has no control #65533"},
    };
    for (const auto& [path, reason] : cases) {
        auto error = Failure([&] { Resolved(tree, path); });
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->kind, Kind::Unknown) << path;
        EXPECT_NE(error->text.find(reason), std::string::npos) << path << ": " << error->text;
    }
}

TEST(CtlResolve, ItemsByTextThenNumber) {
    qvctl::CControl s;
    s.kind = qvctl::kSelector;
    s.name = "Performance";
    s.maxItem = 3;
    // The position in the list is the item number, so maxItem is the last index, 3, and not the
    // count of 4. The text "2" at position 3 makes text and number disagree on purpose.
    s.items = {"", "Verse", "Chorus", "2"};
    EXPECT_EQ(qvctl::ResolveItem(s, "Chorus"), 2);
    EXPECT_EQ(qvctl::ResolveItem(s, "verse"), 1);
    EXPECT_EQ(qvctl::ResolveItem(s, "2"), 3);  // the text "2" before the number 2
    EXPECT_EQ(qvctl::ResolveItem(s, "#2"), 2);
    EXPECT_EQ(qvctl::ResolveItem(s, "1"), 1);  // no text "1": the number
    EXPECT_EQ(qvctl::ResolveItem(s, ""), 0);
    // "Bridge" is neither a text nor a number; 4 and 7 are past maxItem, with or without the #.
    for (const char* bad : {"Bridge", "#4", "7"}) {
        auto error = Failure([&] { qvctl::ResolveItem(s, bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind, Kind::Unknown) << bad;
    }
}

}  // namespace
