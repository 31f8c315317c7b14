// quorvantis-ctl's command line: global options, one command and its arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "osc/address.h"

namespace qvctl {

enum class Command { Help, Tree, Get, Set, Select, Watch, Learn };

struct COptions {
    Command command = Command::Help;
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
    bool once = false;  // learn on: one signal, no renewal
};

const char* Usage();

// Parses argv; throws CCtlError (Usage) with the reason. The token comes from the environment when not given.
COptions ParseOptions(const std::vector<std::string>& argv, const char* environmentToken);

}  // namespace qvctl
