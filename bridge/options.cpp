/*
 * Turns the argument list and two environment variables into a COptions. Defaults and the
 * environment go in first and the arguments are read over them from left to right, so a later
 * --http or --token replaces an earlier one, while the list options add up. Checks that depend on
 * the final state, such as the token against the served addresses, wait until the loop has ended.
 * The first fault stops the parse, with the reason in `error` and `out` partly filled. LoadMidiMap
 * is a separate step for after the parse, since it reads the path stored there.
 */
#include "options.h"

#include <cstdlib>
#include <filesystem>

#include "chai/wire/token_strength.h"

#include "midi/midi_map_file.h"

namespace qvbridge {

// Kept by hand apart from the chain of comparisons in ParseOptions: an option added there needs
// its line here too.
const char* Usage() {
    return "usage: quorvantis-bridge [--host ADDRESS:PORT]... [--http ADDRESS:PORT] [--osc ADDRESS:PORT]\n"
           "                         [--feedback ADDRESS:PORT]... [--ui DIR] [--name NAME]\n"
           "                         [--token TOKEN] [--host-token TOKEN] [--allow CIDR]... [--no-dns-sd]\n"
           "                         [--snapshots DIR] [--midi-in PORT]... [--midi-out PORT]...\n"
           "                         [--midi-map FILE] [--ws-clients N] [--ws-threads N]\n"
           "                         [--open]\n"
           "       quorvantis-bridge --version\n";
}

namespace {

// A variable set to the empty string counts as unset, so an empty QV_BRIDGE_TOKEN gives no token
// rather than an empty one.
std::optional<std::string> Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

// Expects a fresh `out` and an empty `error`: the lists are appended to without being cleared, and
// some branches read a non-empty `error` as the sign that `value` has failed.
bool ParseOptions(const std::vector<std::string>& args, COptions& out, std::string& error) {
    std::string parseError;
    // The literal is known to parse, so the result is dereferenced unchecked. Port 0 leaves the
    // choice of a free port to the system at bind.
    out.http = *CPNS::Osc::ParseEndpoint("127.0.0.1:0", parseError);
    out.osc = out.http;
    out.token = Env("QV_BRIDGE_TOKEN");
    out.hostToken = Env("CHAI_OSC_TOKEN");
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        // Takes the next argument whatever it looks like: "--name --open" sets the name to
        // "--open" and opens nothing.
        auto value = [&](std::string& into) {
            if (k + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            // Moves the loop's own index, so the value is not read again as an option. `a` still
            // refers to the option's element, and later messages name the option, not its value.
            into = args[++k];
            return true;
        };
        auto endpoint = [&](CPNS::Osc::CNetAddress& into) {
            std::string text;
            if (!value(text)) {
                return false;
            }
            std::string why;
            auto parsed = CPNS::Osc::ParseEndpoint(text, why);
            if (!parsed) {
                error = a + " " + text + ": " + why;
                return false;
            }
            // Written only after a successful parse, so a bad address leaves the earlier value in
            // place.
            into = *parsed;
            return true;
        };
        CPNS::Osc::CNetAddress address;
        std::string text;
        if (a == "--host") {
            if (!endpoint(address)) {
                return false;
            }
            // ParseEndpoint accepts port 0, which --http and --osc may use, but a destination to
            // send to needs a real port.
            if (address.port == 0) {
                error = "--host needs the host's port";
                return false;
            }
            // Tested before the append: the 16th host is taken and the 17th refused. A repeated
            // address counts each time.
            if (out.hosts.size() >= kMaxHosts) {
                error = "at most " + std::to_string(kMaxHosts) + " hosts";
                return false;
            }
            out.hosts.push_back(address);
        } else if (a == "--http") {
            if (!endpoint(out.http)) {
                return false;
            }
        } else if (a == "--osc") {
            if (!endpoint(out.osc)) {
                return false;
            }
        } else if (a == "--feedback") {
            if (!endpoint(address)) {
                return false;
            }
            if (address.port == 0) {
                error = "--feedback needs a port";
                return false;
            }
            if (out.feedback.size() >= kMaxFeedbackOptions) {
                error = "at most " + std::to_string(kMaxFeedbackOptions) + " feedback destinations";
                return false;
            }
            out.feedback.push_back(address);
        } else if (a == "--ui") {
            if (!value(out.ui)) {
                return false;
            }
            std::error_code ec;
            // The overload with `ec` does not throw: a path that cannot be examined is reported
            // like a missing index.html.
            if (!std::filesystem::is_regular_file(std::filesystem::path(out.ui) / "index.html", ec)) {
                error = "--ui " + out.ui + ": no web surface there (no index.html)";
                return false;
            }
        } else if (a == "--snapshots") {
            // `value` must run first, as the emptiness test looks at what it stored. It sets
            // `error` when the argument is missing; an empty argument leaves `error` empty and
            // gets the message below.
            if (!value(out.snapshots) || out.snapshots.empty()) {
                error = error.empty() ? "--snapshots takes a folder" : error;
                return false;
            }
        } else if (a == "--name") {
            // size() counts bytes: 32 letters of two bytes each make 64 and are refused.
            if (!value(out.name) || out.name.empty() || out.name.size() > 63) {
                error = error.empty() ? "--name takes 1 to 63 characters" : error;
                return false;
            }
        } else if (a == "--token") {
            if (!value(text)) {
                return false;
            }
            // Replaces the environment's token even when empty; the reset after the loop then
            // leaves the bridge with no token.
            out.token = text;
        } else if (a == "--host-token") {
            if (!value(text)) {
                return false;
            }
            out.hostToken = text;
        } else if (a == "--allow") {
            if (!value(text)) {
                return false;
            }
            std::string why;
            auto range = ParseCidr(text, why);
            if (!range) {
                error = "--allow " + text + ": " + why;
                return false;
            }
            if (out.allow.size() >= kMaxAllowOptions) {
                error = "at most " + std::to_string(kMaxAllowOptions) + " --allow ranges";
                return false;
            }
            out.allow.push_back(*range);
        } else if (a == "--midi-in" || a == "--midi-out") {
            // One branch serves both directions, but the limit holds for each list by itself: 16
            // inputs and 16 outputs.
            std::vector<std::string>& ports = a == "--midi-in" ? out.midiIn : out.midiOut;
            if (!value(text)) {
                return false;
            }
            if (text.empty() || ports.size() >= kMaxMidiPorts) {
                error = a + " takes a port's name, at most " + std::to_string(kMaxMidiPorts) + " times";
                return false;
            }
            ports.push_back(text);
        } else if (a == "--midi-map") {
            if (!value(out.midiMap) || out.midiMap.empty()) {
                error = error.empty() ? "--midi-map takes a file" : error;
                return false;
            }
        } else if (a == "--ws-clients") {
            if (!value(text)) {
                return false;
            }
            // The order matters: std::stoul throws on empty or non-numeric text and on overflow,
            // so length and digits are checked before it runs. Six characters are enough for the
            // maximum of 100000; "000001" passes as 1, "0000001" is refused for its length.
            if (text.empty() || text.size() > 6 ||
                text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1 ||
                std::stoul(text) > kMaxWsClientsOption) {
                error = "--ws-clients takes a number of clients, 1 to " + std::to_string(kMaxWsClientsOption);
                return false;
            }
            out.wsClients = std::stoul(text);
        } else if (a == "--ws-threads") {
            if (!value(text)) {
                return false;
            }
            // Zero is accepted here, unlike for --ws-clients. Two digits still allow 65 to 99,
            // which the last comparison refuses.
            if (text.empty() || text.size() > 2 ||
                text.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(text) > kMaxWsThreads) {
                error = "--ws-threads takes a number of threads, 0 to " + std::to_string(kMaxWsThreads);
                return false;
            }
            out.wsThreads = std::stoul(text);
        } else if (a == "--no-dns-sd") {
            out.dnsSd = false;
        } else if (a == "--open") {
            out.open = true;
        } else if (a == "--help" || a == "-h") {
            // Only sets the flag: parsing goes on, so a later bad option or a failed final check
            // still returns false.
            out.help = true;
        } else if (a == "--version") {
            out.version = true;
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    // The default stands in only when no --host was given; it is not added to the user's hosts.
    if (out.hosts.empty()) {
        out.hosts.push_back(*CPNS::Osc::ParseEndpoint("127.0.0.1:9000", parseError));
    }
    // Has to come before the two checks below, which take a token that is present as one that was
    // meant; an empty one would count as set in the loopback rule.
    if (out.token && out.token->empty()) {
        out.token.reset();
    }
    // The same rule as the hosts' token: a weak one would only look like protection.
    if (std::string why; out.token && !CPNS::Osc::TokenStrongEnough(*out.token, why)) {
        error = "refusing the bridge's token (--token or QV_BRIDGE_TOKEN): " + why;
        return false;
    }
    // Serving beyond loopback lets anyone who reaches the port drive the host: only with a token.
    for (const CPNS::Osc::CNetAddress* served : {&out.http, &out.osc}) {
        // --allow ranges do not stand in for the token here.
        if (!served->IsLoopback() && !out.token) {
            error = "serving on " + served->ToString() +
                    " (beyond loopback) needs a token: --token TOKEN or QV_BRIDGE_TOKEN";
            return false;
        }
    }
    return true;
}

// Without a path it succeeds and leaves midiBindings as they are, so bindings given directly
// survive.
bool LoadMidiMap(COptions& options, std::string& error) {
    if (options.midiMap.empty()) {
        return true;
    }
    return midi::LoadMapFile(options.midiMap, options.midiBindings, error);
}

}  // namespace qvbridge
