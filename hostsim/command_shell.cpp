/*
 * Turns one line of text into an action on the simulated host and a result to print. Execute
 * splits the line into words, answers a few commands itself and hands the rest, through a table,
 * to a method that receives the whole word list with the command at index 0. A command that
 * changes the model checks its form first, then makes the change through Act, where a null return
 * means success and other text is the reason for failure. Text from the user is UTF-8 and the
 * model's is host text, so keys are converted on the way in and names on the way out.
 */
#include "command_shell.h"

#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "host_codepage.h"
#include "host_view.h"
#include "parameter_display.h"

namespace {

using Outcome = CCommandShell::Outcome;
using Result = CCommandShell::Result;

// The views point into the line passed in, so that text must outlive them. There is no quoting:
// "load 0  abc" gives "load", "0" and "abc", and a blank line gives an empty list.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        // Trailing blanks bring the scan to the end with nothing after them; without this test
        // they would add an empty word, and Execute reads the first character of word 0.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// The whole word must be the number: "12x" fails because parsing stops at the x, and so do "+5"
// and a value too large for 32 bits. The output may have been written even on failure, so use it
// after true only.
bool ParseInt(std::string_view word, int32_t& value) {
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

// Same whole-word rule as ParseInt, and independent of the locale. "inf" and "nan" parse too, so
// true does not promise a finite number.
bool ParseDouble(std::string_view word, double& value) {
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

Result Failed(std::string why) {
    return {Outcome::Failed, std::move(why)};
}

// The attribute lets the compiler check the arguments against the format. Text beyond 1023 bytes
// is cut, and since the newline is added afterwards, a cut reply still ends its line.
__attribute__((format(gnu_printf, 1, 2))) Result Done(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return {Outcome::Done, std::string(buffer) + "\n"};
}

std::string Utf8Quoted(std::string_view hostText) {
    std::string quoted = "\"";
    quoted += HostTextToUtf8(hostText);
    quoted += '"';
    return quoted;
}

// The state right after a change may already have moved on (the module orders changes of its own), so
// what a change reports is looked up afresh, and may be gone.
template <typename T>
const T* Item(const std::vector<T>& items, int32_t index) {
    // The result points into the caller's vector, which is why callers hold their snapshot in a
    // local variable for as long as they use what was found in it.
    return index >= 0 && static_cast<std::size_t>(index) < items.size()
               ? &items[static_cast<std::size_t>(index)]
               : nullptr;
}

// Null covers three cases alike: no such track, no such position, and a position that is empty.
const CHostPlugIn* PlugInOf(const CHostData& data, int32_t track, int32_t position) {
    const CHostTrack* t = Item(data.tracks, track);
    const std::optional<CHostPlugIn>* slot = t != nullptr ? Item(t->Chain(), position) : nullptr;
    return slot != nullptr && *slot ? &**slot : nullptr;
}

// The missing case has no quotes, so it can't be confused with an item whose name is (gone).
std::string NameOr(const std::string* hostText) {
    return hostText != nullptr ? Utf8Quoted(*hostText) : "(gone)";
}

Result Usage(const char* form) {
    return Failed(std::string("usage: ") + form);
}

// Numbers of the arguments from `first` on, all of them whole numbers.
bool Ints(const std::vector<std::string_view>& words, std::size_t first, std::size_t count, int32_t* out) {
    // The caller must have checked the word count first, as nothing here guards the index. On
    // false, the earlier elements of the output may already be filled.
    for (std::size_t i = 0; i < count; ++i) {
        if (!ParseInt(words[first + i], out[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// This text is separate from the command table in Execute, so a new command has to be added to
// both.
const char* CCommandShell::Help() {
    return "param T P I VALUE    set parameter I of the plug-in at (T, P)\n"
           "tempo BPM            set the tempo\n"
           "bank T B             select bank B of track T\n"
           "perf T N             select performance N of track T\n"
           "program T P N        select program N of the plug-in at (T, P)\n"
           "load T KEY [POS]     load plug-in KEY into track T (default: first free position)\n"
           "unload T P           unload the plug-in at (T, P)\n"
           "chain T [KEY|-]...   replace track T's chain, - for an empty position\n"
           "show                 print the host's own view\n"
           "wait MS              pause\n"
           "sync                 wait until the host thread has sent every notice\n"
           "quit                 stop\n";
}

// Load reads what its change wrote as soon as this returns, so the change must have run by then.
const char* CCommandShell::Act(const CSimHost::Change& change) {
    return m_host.Act(change);
}

CCommandShell::Result CCommandShell::Execute(std::string_view line) {
    std::vector<std::string_view> words = Words(line);
    // A # counts at the start of a line: "# tempo 90" is skipped, but "tempo 90 # x" has three
    // arguments and gets the usage text.
    if (words.empty() || words[0][0] == '#') {
        return {};
    }
    std::string_view command = words[0];
    if (command == "quit" || command == "exit") {
        return {Outcome::Quit, {}};
    }
    if (command == "help") {
        return {Outcome::Done, Help()};
    }
    if (command == "show") {
        return {Outcome::Done, DescribeModel(m_model.Snapshot())};
    }
    if (command == "sync") {
        m_host.WaitIdle();
        return {};
    }
    using Command = Result (CCommandShell::*)(const std::vector<std::string_view>& words);
    // Names match exactly, case included. "bank" and "perf" share a method, which tells them apart
    // by word 0.
    static const std::pair<std::string_view, Command> kCommands[] = {
        {"wait", &CCommandShell::Wait},
        {"tempo", &CCommandShell::Tempo},
        {"param", &CCommandShell::Param},
        {"bank", &CCommandShell::BankOrPerformance},
        {"perf", &CCommandShell::BankOrPerformance},
        {"program", &CCommandShell::Program},
        {"load", &CCommandShell::Load},
        {"unload", &CCommandShell::Unload},
        {"chain", &CCommandShell::Chain},
    };
    for (const auto& [name, run] : kCommands) {
        if (command == name) {
            return (this->*run)(words);
        }
    }
    return Failed("unknown command \"" + std::string(command) + "\" (try help)");
}

CCommandShell::Result CCommandShell::Wait(const std::vector<std::string_view>& words) {
    // The subtraction can't wrap, because Execute dispatches only when there is at least the
    // command word.
    const std::size_t arguments = words.size() - 1;
    int32_t ms = 0;
    // The count is tested first so that word 1 exists when it is parsed. 0 and 60000 pass; 60001
    // and 1.5 get the usage text.
    if (arguments != 1 || !ParseInt(words[1], ms) || ms < 0 || ms > 60000) {
        return Usage("wait MS (0 to 60000)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return {};
}

CCommandShell::Result CCommandShell::Tempo(const std::vector<std::string_view>& words) {
    const std::size_t arguments = words.size() - 1;
    double bpm = 0.0;
    if (arguments != 1 || !ParseDouble(words[1], bpm)) {
        return Usage("tempo BPM");
    }
    if (const char* error = Act([&](CNoticeBatch& n) { return m_model.SetTempo(bpm, n); })) {
        return Failed(error);
    }
    // Reports the tempo the model holds now, not the number typed.
    return Done("tempo %.2f BPM", m_model.Snapshot().tempo);
}

CCommandShell::Result CCommandShell::Param(const std::vector<std::string_view>& words) {
    const std::size_t arguments = words.size() - 1;
    int32_t n[3];
    double value = 0.0;
    if (arguments != 4 || !Ints(words, 1, 3, n) || !ParseDouble(words[4], value)) {
        return Usage("param TRACK POSITION INDEX VALUE");
    }
    if (const char* error = Act(
            [&](CNoticeBatch& notices) { return m_model.SetParameter(n[0], n[1], n[2], value, notices); })) {
        return Failed(error);
    }
    CHostData data = m_model.Snapshot();
    const CHostPlugIn* plugIn = PlugInOf(data, n[0], n[1]);
    const CHostParameter* parameter = plugIn != nullptr ? Item(plugIn->parameters, n[2]) : nullptr;
    // The change was accepted, so this is still a success; there is just no name or value left to
    // show.
    if (parameter == nullptr) {
        return Done("track %d position %d parameter %d set", n[0], n[1], n[2]);
    }
    std::string_view label = DisplayLabel(*parameter);
    // The converted strings are temporaries that live until the end of this statement, long enough
    // for Done to copy them. With value 0.5, text 50 and label %, the line ends in = 0.5: "50" %.
    return Done("track %d position %d parameter %d %s = %.6g: %s%s%s", n[0], n[1], n[2],
                Utf8Quoted(parameter->name).c_str(), parameter->value,
                Utf8Quoted(DisplayText(*parameter)).c_str(), label.empty() ? "" : " ",
                HostTextToUtf8(label).c_str());
}

CCommandShell::Result CCommandShell::BankOrPerformance(const std::vector<std::string_view>& words) {
    const std::size_t arguments = words.size() - 1;
    int32_t n[2];
    if (arguments != 2 || !Ints(words, 1, 2, n)) {
        return Usage(words[0] == "bank" ? "bank TRACK BANK" : "perf TRACK PERFORMANCE");
    }
    bool bank = words[0] == "bank";
    if (const char* error = Act([&](CNoticeBatch& notices) {
            return bank ? m_model.SelectBank(n[0], n[1], notices)
                        : m_model.SelectPerformance(n[0], n[1], notices);
        })) {
        return Failed(error);
    }
    CHostData data = m_model.Snapshot();
    const CHostTrack* track = Item(data.tracks, n[0]);
    const std::string* name = nullptr;
    // Banks are plain names while performances are records holding one, hence the two lookups.
    if (track != nullptr && bank) {
        name = Item(track->banks, n[1]);
    } else if (track != nullptr) {
        const CHostPerformance* performance = Item(track->performances, n[1]);
        name = performance != nullptr ? &performance->name : nullptr;
    }
    return Done("track %d %s %d %s", n[0], bank ? "bank" : "performance", n[1], NameOr(name).c_str());
}

CCommandShell::Result CCommandShell::Program(const std::vector<std::string_view>& words) {
    const std::size_t arguments = words.size() - 1;
    int32_t n[3];
    if (arguments != 3 || !Ints(words, 1, 3, n)) {
        return Usage("program TRACK POSITION PROGRAM");
    }
    if (const char* error =
            Act([&](CNoticeBatch& notices) { return m_model.SelectProgram(n[0], n[1], n[2], notices); })) {
        return Failed(error);
    }
    CHostData data = m_model.Snapshot();
    const CHostPlugIn* plugIn = PlugInOf(data, n[0], n[1]);
    const std::string* name = plugIn != nullptr ? Item(plugIn->programs, n[2]) : nullptr;
    return Done("track %d position %d program %d %s", n[0], n[1], n[2], NameOr(name).c_str());
}

CCommandShell::Result CCommandShell::Load(const std::vector<std::string_view>& words) {
    const std::size_t arguments = words.size() - 1;
    int32_t track = 0;
    // -1 stands for no position given and goes to the model as it is; the range check below is
    // skipped for negative numbers.
    int32_t position = -1;
    if ((arguments != 2 && arguments != 3) || !ParseInt(words[1], track) ||
        (arguments == 3 && !ParseInt(words[3], position))) {
        return Usage("load TRACK KEY [POSITION]");
    }
    // A position past the end would add empty positions up to it: the end itself is the last one taken.
    if (position >= 0) {
        CHostData data = m_model.Snapshot();
        // An unknown track passes through here, leaving the answer to the model call.
        if (track >= 0 && static_cast<std::size_t>(track) < data.tracks.size()) {
            const std::size_t positions = data.tracks[static_cast<std::size_t>(track)].Chain().size();
            // With two positions, 0, 1 and 2 pass and 3 is refused.
            if (static_cast<std::size_t>(position) > positions) {
                return Failed("no such position: track " + std::to_string(track) + " has " +
                              std::to_string(positions) + (positions == 1 ? " position" : " positions") +
                              " (0 to " + std::to_string(positions) + ", " + std::to_string(positions) +
                              " adds one at the end)");
            }
        }
    }
    // A key that can't be converted to host text is refused without calling Act.
    std::optional<std::string> key = Utf8ToHostText(words[2]);
    int32_t loadedAt = -1;
    const char* error = key ? Act([&](CNoticeBatch& notices) {
        const char* why = m_model.LoadPlugIn(track, *key, position, notices);
        // The notices tell where the plug-in really went, which the typed position can't when it
        // is -1. The last matching notice wins.
        for (const CHostNotice& notice : notices) {
            if (notice.opcode == OpLoadPlugIn) {
                loadedAt = notice.second;
            }
        }
        return why;
    })
                            : "no plug-in of that key";
    if (error != nullptr) {
        return Failed(error);
    }
    // The key is copied into a string because %s needs a terminating null, which a view doesn't
    // have.
    return Done("track %d position %d: loaded %s", track, loadedAt, std::string(words[2]).c_str());
}

CCommandShell::Result CCommandShell::Unload(const std::vector<std::string_view>& words) {
    const std::size_t arguments = words.size() - 1;
    int32_t n[2];
    if (arguments != 2 || !Ints(words, 1, 2, n)) {
        return Usage("unload TRACK POSITION");
    }
    if (const char* error =
            Act([&](CNoticeBatch& notices) { return m_model.UnloadPlugIn(n[0], n[1], notices); })) {
        return Failed(error);
    }
    return Done("track %d position %d: unloaded", n[0], n[1]);
}

CCommandShell::Result CCommandShell::Chain(const std::vector<std::string_view>& words) {
    const std::size_t arguments = words.size() - 1;
    int32_t track = 0;
    if (arguments < 1 || !ParseInt(words[1], track)) {
        return Usage("chain TRACK [KEY|-]...");
    }
    std::vector<std::string> keys;
    // Every key is converted before the change starts, so a bad one leaves the chain as it was.
    // "-" gets no special treatment here and reaches SetChain like a key: "chain 1 A - B" passes
    // three entries, "chain 1" an empty list.
    for (std::size_t i = 2; i < words.size(); ++i) {
        std::optional<std::string> key = Utf8ToHostText(words[i]);
        if (!key) {
            return Failed("no plug-in of that key");
        }
        keys.push_back(*key);
    }
    if (const char* error =
            Act([&](CNoticeBatch& notices) { return m_model.SetChain(track, keys, notices); })) {
        return Failed(error);
    }
    // The number is the count of entries asked for, not looked up afresh.
    return Done("track %d chain of %zu positions", track, keys.size());
}
