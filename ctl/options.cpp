/*
 * Turns the program's argument list into one COptions and produces the help texts and the bash
 * completion script. Two tables, one of commands and one of options, hold the wording: the usage
 * text, the manual and the completion script are generated from them, while the parser looks up
 * command names and argument counts in the command table but tests each option name in its own
 * chain of comparisons. Parsing goes word by word first, then applies the environment's token,
 * then checks the arguments as a whole, so later checks may rely on the counts verified before
 * them. Bad input leaves as a CCtlError of kind Usage, which main prints and turns into exit
 * status 2.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "link.h"

namespace qvctl {

namespace {

// Builds the error but does not throw it, so callers write `throw Bad(...)` and the compiler sees
// that the path ends there. The hint is appended here, so messages passed in should not end with a
// full stop or a hint of their own.
CCtlError Bad(std::string text) {
    return {CCtlError::Kind::Usage, std::move(text) + " (try --help)"};
}

// Accepts the text only when from_chars consumes it to the last character and the result lies in
// low..high, both included. So "12x" fails because parsing stops at the x, "+5" and " 5" fail
// because from_chars takes neither a plus nor leading space, and a number too large for long fails
// through the error code rather than wrapping round.
long Whole(const std::string& option, const std::string& text, long low, long high) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        throw Bad(option + " takes a whole number from " + std::to_string(low) + " to " +
                  std::to_string(high) + ", not \"" + text + "\"");
    }
    return value;
}

// Parses a duration that may have a fraction and returns it in whole milliseconds; 0 is accepted.
std::chrono::milliseconds Seconds(const std::string& option, const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The empty text needs its own test: strtod would return 0 for it with `end` at the
    // terminator, which looks like a complete number. The test on `*end` refuses trailing text
    // such as "10s", and isfinite refuses "inf" and "nan", which strtod does parse.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 || value > 86400) {
        throw Bad(option + " takes seconds from 0 to 86400, not \"" + text + "\"");
    }
    // The cast cuts off what is below a millisecond: 2.5 becomes 2500 ms, 0.0009 becomes 0. The
    // upper bound of 86400 s gives 86400000, which fits a long even where that has 32 bits.
    return std::chrono::milliseconds(static_cast<long>(value * 1000));
}

}  // namespace

// The order of the rows is the order in which the usage text, the manual and the completion show
// the commands. The two numbers in a row are the fewest and the most arguments after the command's
// name; ParseOptions enforces them and then reads args[0] of learn, snapshot and completion
// without a further test, so their minimum must stay at least 1.
const std::vector<CCommandInfo>& Commands() {
    // Built on the first call and kept until the program ends, so callers may hold references to
    // rows. A newline inside a help text is a line break in the manual, where Indented adds the
    // margin.
    static const std::vector<CCommandInfo> kCommands = {
        {"tree", Command::Tree, 0, 1, "tree [DEVICE]",
         "every device (or DEVICE and what is below it), its inputs and controls, with current values,\n"
         "display texts and selector items (* marks the current one)"},
        {"ls", Command::Ls, 0, 1, "ls [PATH]",
         "one level: the devices and inputs of a device (the root without PATH), or the controls of an\n"
         "input with their values"},
        {"find", Command::Find, 1, 1, "find TEXT",
         "the controls whose path or display text holds TEXT (case does not matter), with their values"},
        {"get", Command::Get, 1, 1, "get PATH", "the current value of a control"},
        {"set", Command::Set, 2, 2, "set PATH VALUE", "turn a modifier and print the echo (see VALUES)"},
        {"select", Command::Select, 2, 2, "select PATH ITEM",
         "choose a selector item by its text or number (#N is always the number) and print the echo;\n"
         "a load prints what was loaded where, an unload what went"},
        {"next", Command::Next, 1, 1, "next PATH",
         "the selector's next item (a program, a performance), or the modifier's next value that shows\n"
         "(the next bank)"},
        {"prev", Command::Prev, 1, 1, "prev PATH", "the previous item or value"},
        {"load", Command::Load, 2, 2, "load TRACK PLUGIN",
         "load the plug-in (its name in the host's list, or its number) into the track; prints the new "
         "device"},
        {"unload", Command::Unload, 1, 1, "unload DEVICE", "unload the plug-in of a plug-in device"},
        {"watch", Command::Watch, 0, 64, "watch [PREFIX...]",
         "print every push as it arrives (refreshes, learning announcements, devices that came and went),\n"
         "only those under a PREFIX when given (each must name something the host has); renews the\n"
         "subscription every 20 s; until interrupted, --count or --timeout"},
        {"learn", Command::Learn, 1, 1, "learn on|off",
         "on: switch global learning on and keep it on, printing the control each touch announces as a\n"
         "path that set accepts, until interrupted, --count or --timeout, then off; --once sends one\n"
         "signal (the host ends learning 2 s later). off: switch it off"},
        {"snapshot", Command::Snapshot, 1, 3, "snapshot save|recall|list|delete [NAME [SUBTREE]]",
         "save the host's values (or a SUBTREE's, /Keys) as the snapshot NAME, recall one (selectors\n"
         "first, then what differs; --fade SECONDS through the bridge; --with-plugins loads and unloads\n"
         "plug-ins to match), list or delete them: through quorvantis-bridge with --bridge, else on its\n"
         "own against --host, in the same folder of files"},
        {"help", Command::Help, 0, 1, "help", "this manual"},
        {"completion", Command::Completion, 1, 1, "completion bash",
         "a bash completion script: source <(quorvantis-ctl completion bash)"},
    };
    return kCommands;
}

// A row with a null value name is a plain switch; one with a name takes the next word as its
// value. The completion script relies on that difference to skip values, so it must agree with
// what ParseOptions does for the same option. A row added here is only documented and completed:
// without a branch in ParseOptions the option is refused as unknown.
const std::vector<COptionInfo>& Options() {
    static const std::vector<COptionInfo> kOptions = {
        {"--host", "ADDRESS:PORT", "the host's endpoint (default 127.0.0.1:9000, the host's default)"},
        {"--token", "TOKEN", "the endpoint's shared token (default: CHAI_OSC_TOKEN); never printed"},
        {"--json", nullptr, "JSON for scripts (watch and learn: one object per line)"},
        {"--reply-timeout", "MS", "wait per reply (default 500 ms)"},
        {"--attempts", "N", "tries of a request whose replies do not come, also after busy (default 3)"},
        {"--items", "N", "tree: selector items listed per selector (default 32)"},
        {"--no-values", nullptr, "tree: controls only, no values or items"},
        {"--no-wait", nullptr, "set, select, next, prev, load, unload: send without waiting for the echo"},
        {"--count", "N", "watch, learn on: stop after N pushes (announcements)"},
        {"--timeout", "SECONDS", "watch, learn on: stop after this long"},
        {"--once", nullptr, "learn on: one signal, no renewal"},
        {"--bridge", "ADDRESS:PORT", "snapshot: through quorvantis-bridge's plain OSC port"},
        {"--snapshots", "DIR", "snapshot on its own: the folder (default: the user's data folder)"},
        {"--fade", "SECONDS", "snapshot recall through the bridge: move the modifiers over this long"},
        {"--with-plugins", nullptr,
         "snapshot recall: make each track's plug-ins the snapshot's first (unload, load by its item)"},
        {"--version", nullptr, "the program's version"},
        {"--help", nullptr, "this manual (also -h)"},
    };
    return kOptions;
}

std::string Version() {
    return std::string("quorvantis-ctl ") + QV_VERSION + "\n";
}

// The short text main prints to standard error when no command was given. The same `form` strings
// also appear in the manual and in the error for a wrong number of arguments, so a change to one
// shows in all three.
std::string Usage() {
    std::string out = "usage: quorvantis-ctl [options] COMMAND [arguments]\n\ncommands:\n";
    for (const CCommandInfo& c : Commands()) {
        out += "  " + std::string(c.form) + "\n";
    }
    out += "\nquorvantis-ctl --help for the manual\n";
    return out;
}

namespace {

// Puts `pad` before the first line and after each newline, then ends the text with a newline. The
// text should therefore not end in a newline itself, or a line holding only the padding would
// follow.
std::string Indented(const char* text, const std::string& pad) {
    std::string out = pad;
    for (const char* c = text; *c != '\0'; ++c) {
        out += *c;
        if (*c == '\n') {
            out += pad;
        }
    }
    return out + "\n";
}

}  // namespace

// Joins fixed prose with sections generated from the two tables. What the prose says about exit
// statuses repeats by hand the values of CCtlError::Kind in link.h and the returns in main, so
// these have to be changed together.
std::string Manual() {
    std::string out =
        "QUORVANTIS-CTL(1)\n"
        "\n"
        "NAME\n"
        "    quorvantis-ctl - remote controller of a host published over OSC\n"
        "\n"
        "SYNOPSIS\n"
        "    quorvantis-ctl [options] COMMAND [arguments]\n"
        "\n"
        "DESCRIPTION\n"
        "    Explores, reads, changes and watches what a host publishes (quorvantis-host --osc): the\n"
        "    engine with its tempo, the tracks with their banks, performances and plug-in loading, and\n"
        "    each plug-in with its programs and parameters. Each run is one short visit: it says goodbye\n"
        "    to the host when it ends, so that runs in a row never use up the host's controller slots.\n"
        "\n"
        "COMMANDS\n";
    for (const CCommandInfo& c : Commands()) {
        out += "    " + std::string(c.form) + "\n" + Indented(c.help, "        ");
    }
    out +=
        "\n"
        "PATHS\n"
        "    DEVICE/.../INPUT/CONTROL with the device names from below the root: \"Keys/PlugIn "
        "0/Parameters/\n"
        "    Cutoff\" is the control Cutoff of the input Parameters of the plug-in device PlugIn 0 on the\n"
        "    track Keys; \"Engine/BPM\" is the root's own input. DEVICE/CONTROL will do when the control's\n"
        "    name is found in one input of the device only (\"Keys/Bank\", \"Keys/PlugIn 0/Cutoff\"). Names\n"
        "    match exactly, or else without regard to case when only one does. #N is a number instead of a\n"
        "    name (a device's network id, an input, a control; #m, #s, #t give the control's kind);\n"
        "    CONTROL[I] is index I; \\/ is a slash inside a name. A name that matches nothing says what\n"
        "    there is and what comes close. find and ls show the paths.\n"
        "    A PATH starting with / is the readable address quorvantis-bridge gives the control:\n"
        "    /Keys/Synth/Parameters/Cutoff, /Keys/Synth/Program, /Keys/Performance, /Engine/BPM; a space is\n"
        "    _, other bytes %XX (Low_Gain), a second plug-in of the same title EQ.2. find and ls end each\n"
        "    control's line with it (\"readable\" in JSON).\n"
        "\n"
        "VALUES\n"
        "    set takes 0.5 (a fraction of the range 0..1), 50% (a percentage) or #32768 (the raw value);\n"
        "    a leading sign makes a relative step: +0.1, -5%, +#100. The tempo (range 1 .. 280) takes\n"
        "    beats per minute: set Engine/BPM 128 (or 128bpm) and +1bpm, -2.5;\n"
        "    fractions then need the percent form. A selector's item is its text or its number: select\n"
        "    takes \"Warm Pad\", 2 or #2.\n"
        "\n"
        "OPTIONS\n";
    // Option help is written after a single margin and does not go through Indented, so a newline
    // in an option's help would start the next line at the left edge; these texts are kept to one
    // line each.
    for (const COptionInfo& o : Options()) {
        std::string head = std::string(o.name) + (o.value != nullptr ? " " + std::string(o.value) : "");
        out += "    " + head + "\n        " + o.help + "\n";
    }
    out +=
        "\n"
        "ENVIRONMENT\n"
        "    CHAI_OSC_TOKEN    the endpoint's shared token when --token is not given\n"
        "\n"
        "EXIT STATUS\n"
        "    0 done; 1 the host answered an error (busy, not authorised, ...) or has no value; 2 bad usage\n"
        "    (no command, an option, a path or a value); 3 an unknown name, number or item; 4 no host\n"
        "    (nothing answered in time, or the port is closed). Errors go to standard error.\n"
        "\n"
        "EXAMPLES\n"
        "    quorvantis-ctl --host 127.0.0.1:9000 find cutoff\n"
        "    quorvantis-ctl set Engine/BPM 128\n"
        "    quorvantis-ctl select \"Keys/PlugIn 0/Synth/Program\" \"Warm Pad\"\n"
        "    quorvantis-ctl load Drums \"Quorvantis EQ\"\n"
        "    quorvantis-ctl --json watch Keys --count 10\n";
    return out;
}

// Fills three lists from the tables into a fixed shell script. In the script, a command without
// its own case branch falls into the last one and is offered the host's paths, so a new command
// that takes something else needs a branch there. That branch sets IFS to a newline because paths
// may hold spaces and would otherwise be split into several candidates.
std::string BashCompletion() {
    std::string commands, options, valued;
    for (const CCommandInfo& c : Commands()) {
        commands += (commands.empty() ? "" : " ") + std::string(c.name);
    }
    for (const COptionInfo& o : Options()) {
        options += (options.empty() ? "" : " ") + std::string(o.name);
        // `valued` becomes a shell case pattern such as --host|--token|--reply-timeout, hence the
        // bar as separator. The script uses it twice: to offer nothing right after such an option,
        // and to step over its value when looking for the command. In "--count 10 watch" the 10 is
        // skipped, so the command found is watch. --host and --token are matched by an earlier
        // branch, which also collects them for the call that fetches the paths.
        if (o.value != nullptr) {
            valued += (valued.empty() ? "" : "|") + std::string(o.name);
        }
    }
    // Paths come from the host itself (find with an empty text lists every control), at the address the
    // command line names so far.
    return "# bash completion for quorvantis-ctl; made by quorvantis-ctl completion bash\n"
           "_quorvantis_ctl() {\n"
           "    local cur prev words cword\n"
           "    _init_completion -n : 2>/dev/null || { cur=${COMP_WORDS[COMP_CWORD]}; "
           "prev=${COMP_WORDS[COMP_CWORD-1]}; words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }\n"
           "    local commands=\"" +
           commands +
           "\"\n"
           "    local options=\"" +
           options +
           "\"\n"
           "    case \"$prev\" in\n"
           "        " +
           valued +
           ") return ;;\n"
           "    esac\n"
           "    local i command= host=()\n"
           "    for ((i = 1; i < cword; i++)); do\n"
           "        case \"${words[i]}\" in\n"
           "            --host|--token) host+=(\"${words[i]}\" \"${words[i+1]}\"); ((i++)) ;;\n"
           "            " +
           valued +
           ") ((i++)) ;;\n"
           "            -*) ;;\n"
           "            *) if [[ -z $command ]]; then command=${words[i]}; fi ;;\n"
           "        esac\n"
           "    done\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    elif [[ -z $command ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
           "    else\n"
           "        case \"$command\" in\n"
           "            learn) COMPREPLY=($(compgen -W \"on off\" -- \"$cur\")) ;;\n"
           "            completion) COMPREPLY=($(compgen -W \"bash\" -- \"$cur\")) ;;\n"
           "            help|find) ;;\n"
           "            *)\n"
           "                local IFS=$'\\n'\n"
           "                COMPREPLY=($(compgen -W \"$(quorvantis-ctl \"${host[@]}\" --reply-timeout 200 "
           "--attempts 1 paths 2>/dev/null)\" -- \"$cur\"))\n"
           "                compopt -o filenames 2>/dev/null ;;\n"
           "        esac\n"
           "    fi\n"
           "}\n"
           "complete -F _quorvantis_ctl quorvantis-ctl\n";
}

// Options may stand before, between or after the command and its arguments. `argv` holds the
// arguments as parsed from index 0, and a null `environmentToken` means that the variable is not
// set.
COptions ParseOptions(const std::vector<std::string>& argv, const char* environmentToken) {
    COptions o;
    std::string error;
    // The result is dereferenced unchecked because the text is a constant; a new default must be
    // one that ParseEndpoint accepts.
    o.host = *CPNS::Osc::ParseEndpoint("127.0.0.1:9000", error);
    // Kept apart from the token's text so that an explicit empty --token still overrides the
    // environment.
    bool tokenGiven = false;
    bool haveCommand = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // Steps `i` on to the value, so that the loop does not read it again as a word of its own.
        // The next word is taken whatever it looks like: after --snapshots, "--json" is the
        // folder's name. `arg` is a reference bound before the step and still names the option, so
        // calls such as Whole(arg, value(), ...) do not depend on the order in which their
        // arguments are evaluated.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= argv.size()) {
                throw Bad(arg + " needs a value");
            }
            return argv[++i];
        };
        // A relative value (-0.1, -#5) is an argument, not an option.
        bool option = arg.size() > 1 && arg[0] == '-' &&
                      !(std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '#' || arg[1] == '.');
        // An empty word and a lone "-" count as arguments as well, since both are too short for an
        // option. For example "-5%" and "-.5" reach `set` as values, while "-x" goes on to the
        // option tests and is refused.
        if (!option) {
            if (!haveCommand) {
                bool known = false;
                for (const CCommandInfo& c : Commands()) {
                    if (arg == c.name) {
                        o.command = c.command;
                        known = true;
                    }
                }
                // Stands for `find` with an empty text, which is put in as the first argument
                // here. The completion script calls it by this name, so the two must stay the
                // same.
                if (arg == "paths") {  // the paths the shell completion offers; not listed
                    o.command = Command::Find;
                    o.args.push_back("");
                    o.pathsOnly = true;
                    known = true;
                }
                if (!known) {
                    throw Bad("unknown command \"" + arg + "\"");
                }
                // From here on, words that are not options are arguments, even if they equal a
                // command's name: "find load" searches for "load".
                haveCommand = true;
            } else {
                o.args.push_back(arg);
            }
            continue;
        }
        // Help and version return at once, so what follows is not read and the checks at the end
        // are skipped: "set --help" works without a path and value. An error in an earlier word is
        // still thrown first.
        if (arg == "-h" || arg == "--help") {
            o.command = Command::Help;
            return o;
        } else if (arg == "--version") {
            o.command = Command::Version;
            return o;
        } else if (arg == "--host") {
            const std::string& v = value();
            auto host = CPNS::Osc::ParseEndpoint(v, error);
            // Port 0 is tested apart from the parse because a destination needs a real port. In
            // that case there is no parser message to show, so the reason is appended only when
            // parsing itself failed.
            if (!host || host->port == 0) {
                throw Bad("--host takes ADDRESS:PORT with a port from 1 to 65535" +
                          (host ? std::string() : ": " + error));
            }
            o.host = *host;
        } else if (arg == "--token") {
            o.token = value();
            tokenGiven = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--reply-timeout") {
            o.replyTimeout = std::chrono::milliseconds(Whole(arg, value(), 1, 60000));
        } else if (arg == "--attempts") {
            o.attempts = static_cast<int>(Whole(arg, value(), 1, 10));
        } else if (arg == "--items") {
            o.items = static_cast<std::int32_t>(Whole(arg, value(), 0, 65536));
        } else if (arg == "--no-values") {
            o.values = false;
        } else if (arg == "--no-wait") {
            o.wait = false;
        } else if (arg == "--count") {
            // The upper limit fits a long of 32 bits; 0 is refused, so a run without a limit is
            // asked for by leaving the option out.
            o.count = Whole(arg, value(), 1, 1000000000);
        } else if (arg == "--timeout") {
            o.duration = Seconds(arg, value());
        } else if (arg == "--once") {
            o.once = true;
        } else if (arg == "--bridge") {
            const std::string& v = value();
            auto bridge = CPNS::Osc::ParseEndpoint(v, error);
            if (!bridge || bridge->port == 0) {
                throw Bad("--bridge takes the bridge's OSC ADDRESS:PORT" +
                          (bridge ? std::string() : ": " + error));
            }
            o.bridge = *bridge;
        } else if (arg == "--snapshots") {
            o.snapshots = value();
        } else if (arg == "--fade") {
            // Goes through Seconds for the same range check and then back to seconds as a double,
            // so the fade has a resolution of one millisecond: 2.5 gives 2500 ms and then 2.5
            // again.
            o.fade = std::chrono::duration<double>(Seconds(arg, value())).count();
        } else if (arg == "--with-plugins") {
            o.withPlugIns = true;
        } else if (arg == "--") {
            // Everything after "--" is an argument, even words that start with a dash, and is not
            // looked up as a command, so the command has to come before it. The inner loop uses up
            // the list and thereby ends the outer one.
            for (++i; i < argv.size(); ++i) {
                o.args.push_back(argv[i]);
            }
        } else {
            throw Bad("unknown option " + arg);
        }
    }
    // Applied after the loop because only then is it known whether --token came anywhere on the
    // command line.
    if (!tokenGiven && environmentToken != nullptr) {
        o.token = environmentToken;
    }
    // A missing command matches no row and passes, so that main can answer it with the usage text.
    // `paths` is exempt: its empty argument was added above and not typed by the user. This check
    // has to stay ahead of those below, which read args[0].
    for (const CCommandInfo& c : Commands()) {
        if (c.command == o.command && !o.pathsOnly && (o.args.size() < c.low || o.args.size() > c.high)) {
            throw Bad(std::string("usage: quorvantis-ctl ") + c.form);
        }
    }
    if (o.command == Command::Learn && o.args[0] != "on" && o.args[0] != "off") {
        throw Bad("learn takes on or off, not \"" + o.args[0] + "\"");
    }
    if (o.command == Command::Snapshot) {
        const std::string& what = o.args[0];
        // The most arguments for each action, counting the action itself, since the table's range
        // of 1 to 3 is the same for them all. "snapshot recall A /Keys" has 3 where 2 are allowed
        // and fails; "snapshot save A" has 2 of 3 and passes, the subtree being optional. An
        // unknown action gets 2 here but is refused before the number is used.
        std::size_t want = what == "list" ? 1 : what == "save" ? 3 : 2;
        if (what != "save" && what != "recall" && what != "list" && what != "delete") {
            throw Bad("snapshot takes save, recall, list or delete, not \"" + what + "\"");
        }
        // The second half demands a NAME for every action but list: "snapshot delete" alone has 1
        // argument and ends here.
        if (o.args.size() > want || (what != "list" && o.args.size() < 2)) {
            throw Bad("usage: quorvantis-ctl snapshot " + what + (what == "list" ? "" : " NAME") +
                      (what == "save" ? " [SUBTREE]" : ""));
        }
    }
    if (o.command == Command::Completion && o.args[0] != "bash") {
        throw Bad("completion is made for bash, not \"" + o.args[0] + "\"");
    }
    return o;
}

}  // namespace qvctl
