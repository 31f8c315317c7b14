#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "link.h"

namespace qvctl {

namespace {

CCtlError Bad(std::string text) {
    return {CCtlError::Kind::Usage, std::move(text) + " (try --help)"};
}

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

std::chrono::milliseconds Seconds(const std::string& option, const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 || value > 86400) {
        throw Bad(option + " takes seconds from 0 to 86400, not \"" + text + "\"");
    }
    return std::chrono::milliseconds(static_cast<long>(value * 1000));
}

}  // namespace

const char* Usage() {
    return "usage: quorvantis-ctl [options] COMMAND [arguments]\n"
           "\n"
           "A remote controller of a host published over OSC (quorvantis-host --osc).\n"
           "\n"
           "Commands:\n"
           "  tree [DEVICE]              devices, inputs, controls with current values and display texts\n"
           "  get PATH                   the current value of a control\n"
           "  set PATH VALUE             turn a modifier: 0.5 (of 0..1), 50%, #32768 (raw);\n"
           "                             relative +0.1, -5%, +#100; prints the echo\n"
           "  select PATH ITEM           choose a selector item by its text, or #N by number\n"
           "  watch [PREFIX...]          print pushes as they arrive (paths starting with a PREFIX)\n"
           "  learn on | learn off       global learning: on renews until stopped and prints the\n"
           "                             announcements; off ends it\n"
           "\n"
           "PATH is DEVICE/.../INPUT/CONTROL, names from below the root, e.g. \"Keys/PlugIn "
           "0/Parameters/Cutoff\"\n"
           "or \"Engine/BPM\"; #N for a number (#3/#1/#m65533: device id, input, modifier 65533); \\/ for a\n"
           "slash in a name; CONTROL[I] for index I.\n"
           "\n"
           "Options:\n"
           "  --host ADDRESS:PORT        the host's endpoint (default 127.0.0.1:9000)\n"
           "  --token TOKEN              the endpoint's shared token (default: CHAI_OSC_TOKEN)\n"
           "  --json                     JSON for scripts (watch and learn: one object per line)\n"
           "  --reply-timeout MS         wait per reply (default 500), --attempts N tries (default 3)\n"
           "  --items N                  tree: selector items listed per selector (default 32)\n"
           "  --no-values                tree: controls only, no values or items\n"
           "  --no-wait                  set, select: send without waiting for the echo\n"
           "  --count N                  watch, learn on: stop after N pushes (announcements)\n"
           "  --timeout SECONDS          watch, learn on: stop after this long\n"
           "  --once                     learn on: one signal, no renewal (the host ends it in 2 s)\n"
           "\n"
           "Exit status: 0 done, 1 the host answered an error, 2 bad usage, 3 an unknown name, 4 no host.\n";
}

COptions ParseOptions(const std::vector<std::string>& argv, const char* environmentToken) {
    COptions o;
    std::string error;
    o.host = *CPNS::Osc::ParseEndpoint("127.0.0.1:9000", error);
    bool tokenGiven = false;
    bool haveCommand = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= argv.size()) {
                throw Bad(arg + " needs a value");
            }
            return argv[++i];
        };
        // A relative value (-0.1, -#5) is an argument, not an option.
        bool option = arg.size() > 1 && arg[0] == '-' &&
                      !(std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '#' || arg[1] == '.');
        if (!option) {
            if (!haveCommand) {
                static const std::pair<const char*, Command> kCommands[] = {
                    {"tree", Command::Tree},     {"get", Command::Get},     {"set", Command::Set},
                    {"select", Command::Select}, {"watch", Command::Watch}, {"learn", Command::Learn},
                    {"help", Command::Help}};
                bool known = false;
                for (const auto& [name, command] : kCommands) {
                    if (arg == name) {
                        o.command = command;
                        known = true;
                    }
                }
                if (!known) {
                    throw Bad("unknown command \"" + arg + "\"");
                }
                haveCommand = true;
            } else {
                o.args.push_back(arg);
            }
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.command = Command::Help;
            return o;
        } else if (arg == "--host") {
            const std::string& v = value();
            auto host = CPNS::Osc::ParseEndpoint(v, error);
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
            o.count = Whole(arg, value(), 1, 1000000000);
        } else if (arg == "--timeout") {
            o.duration = Seconds(arg, value());
        } else if (arg == "--once") {
            o.once = true;
        } else if (arg == "--") {
            for (++i; i < argv.size(); ++i) {
                o.args.push_back(argv[i]);
            }
        } else {
            throw Bad("unknown option " + arg);
        }
    }
    if (!tokenGiven && environmentToken != nullptr) {
        o.token = environmentToken;
    }
    auto arity = [&](std::size_t low, std::size_t high, const char* form) {
        if (o.args.size() < low || o.args.size() > high) {
            throw Bad(std::string("usage: quorvantis-ctl ") + form);
        }
    };
    switch (o.command) {
        case Command::Help:
            break;
        case Command::Tree:
            arity(0, 1, "tree [DEVICE]");
            break;
        case Command::Get:
            arity(1, 1, "get PATH");
            break;
        case Command::Set:
            arity(2, 2, "set PATH VALUE");
            break;
        case Command::Select:
            arity(2, 2, "select PATH ITEM");
            break;
        case Command::Watch:
            break;
        case Command::Learn:
            arity(1, 1, "learn on|off");
            if (o.args[0] != "on" && o.args[0] != "off") {
                throw Bad("learn takes on or off, not \"" + o.args[0] + "\"");
            }
            break;
    }
    return o;
}

}  // namespace qvctl
