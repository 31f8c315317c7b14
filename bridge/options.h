// quorvantis-bridge's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chai/wire/address.h"
#include "midi/midi_binding.h"
#include "network/cidr.h"

namespace qvbridge {

inline constexpr std::size_t kDefaultWsClients = 1000;
// A change goes to each WebSocket client by its own write, most of it the system's work on the connection:
// spread over a few threads, a thousand clients have it in a fraction of the time of one thread's turn.
inline constexpr std::size_t kDefaultWsThreads = 4;
inline constexpr std::size_t kMaxWsThreads = 64;

struct COptions {
    std::vector<CPNS::Osc::CNetAddress> hosts;
    CPNS::Osc::CNetAddress http;
    CPNS::Osc::CNetAddress osc;
    std::vector<CPNS::Osc::CNetAddress> feedback;
    std::string ui;         // empty: the default beside the program
    std::string snapshots;  // the snapshot folder; empty: the user's data folder
    std::string name = "quorvantis-bridge";
    std::optional<std::string> token;      // to serve beyond loopback
    std::optional<std::string> hostToken;  // the hosts' endpoint token
    bool dnsSd = true;
    bool open = false;                          // --open: the web surface in the default browser once serving
    std::vector<CCidr> allow;                   // plain OSC senders let in without the hello (--allow)
    std::size_t wsClients = kDefaultWsClients;  // WebSocket clients at once (--ws-clients)
    std::size_t wsThreads = kDefaultWsThreads;  // threads that write to the WebSocket clients (--ws-threads)
    bool help = false;
    bool version = false;
    // MIDI controllers: driver names of inputs and outputs, and the map file (empty: none).
    std::vector<std::string> midiIn, midiOut;
    std::string midiMap;
    // Not on the command line: the map as read from midiMap (LoadMidiMap) or given by a test.
    std::vector<midi::CBinding> midiBindings;
    bool Midi() const { return !midiIn.empty() || !midiOut.empty() || !midiMap.empty(); }
    // Not on the command line: the most nodes that one loop turn puts into announcements (tests lower it).
    std::size_t announceSlice = 4096;
    // Not on the command line: the bytes of a large body (a host's tree) made and sent at a time.
    std::size_t bodySlice = 256 << 10;
    // Not on the command line: the most frames and bytes waiting at one WebSocket client (tests lower them).
    std::size_t wsQueueFrames = 1024;
    std::size_t wsQueueBytes = 16 << 20;
};

inline constexpr std::size_t kMaxFeedbackOptions = 16;
inline constexpr std::size_t kMaxHosts = 16;
inline constexpr std::size_t kMaxAllowOptions = 64;
inline constexpr std::size_t kMaxMidiPorts = 16;
inline constexpr std::size_t kMaxWsClientsOption = 100000;

// Parses argv (without the program name) and the environment's defaults; false with the reason in `error`.
bool ParseOptions(const std::vector<std::string>& args, COptions& out, std::string& error);
const char* Usage();
// Reads (or creates) the --midi-map file into midiBindings; false with the reason, the file left as it was.
bool LoadMidiMap(COptions& options, std::string& error);

}  // namespace qvbridge
