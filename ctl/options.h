// quorvantis-ctl's command line: global options, one command and its arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chai/wire/address.h"

namespace qvctl {

enum class Command {
    None,  // nothing given: usage, exit status 2
    Help,
    Version,
    Completion,
    Tree,
    Ls,
    Find,
    Get,
    Set,
    Select,
    Next,
    Prev,
    Load,
    Unload,
    Watch,
    Learn,
    Snapshot
};

// One command of the command line, as the usage text, the argument check and the shell completion know it.
struct CCommandInfo {
    const char* name;
    Command command;
    std::size_t low, high;  // how many arguments
    const char* form;       // "set PATH VALUE"
    const char* help;       // lines of the usage text
};
const std::vector<CCommandInfo>& Commands();

struct COptionInfo {
    const char* name;
    const char* value;  // what it takes, nullptr for a flag
    const char* help;
};
const std::vector<COptionInfo>& Options();

struct COptions {
    Command command = Command::None;
    std::vector<std::string> args;  // the command's own arguments
    CPNS::Osc::CNetAddress host;    // default 127.0.0.1:9000
    std::string token;              // --token, else CHAI_OSC_TOKEN; never printed
    bool json = false;
    std::chrono::milliseconds replyTimeout{500};
    int attempts = 3;
    // tree
    std::int32_t items = 32;  // selector items listed per selector
    bool values = true;
    // set, select
    bool wait = true;  // for the echo
    // watch, learn on
    std::optional<long> count;
    std::optional<std::chrono::milliseconds> duration;
    bool once = false;       // learn on: one signal, no renewal
    bool pathsOnly = false;  // find: every path, one a line, nothing else (for the shell completion)
    // snapshot
    std::optional<CPNS::Osc::CNetAddress> bridge;  // through the bridge's plain OSC port, not on its own
    std::string snapshots;                         // the folder on its own; empty: the user's data folder
    double fade = 0;                               // seconds
    bool withPlugIns = false;                      // recall: load and unload plug-ins to match
};

// The short usage (no command given) and the whole manual (--help, help).
std::string Usage();
std::string Manual();
std::string Version();
// A bash completion script made from the tables above: commands, options, and paths asked of the host.
std::string BashCompletion();

// Parses argv; throws CCtlError (Usage) with the reason. The token comes from the environment when not given.
COptions ParseOptions(const std::vector<std::string>& argv, const char* environmentToken);

}  // namespace qvctl
