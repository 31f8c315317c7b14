// qv-jack-midi-send CLIENT MESSAGE...: a controller for the tests that are not C++ (the browser tests). Opens
// a JACK client with an output port CLIENT:out, waits (ten seconds at most) until something connects to it,
// sends each MESSAGE (hex bytes joined by commas, e.g. b0,4a,40) a few cycles apart, and ends. Exit status 1
// when nothing connected, 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "jack_peer.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qv-jack-midi-send CLIENT MESSAGE...\n");
        return 2;
    }
    std::vector<qvjack::Bytes> messages;
    for (int k = 2; k < argc; ++k) {
        qvjack::Bytes bytes;
        std::stringstream in(argv[k]);
        for (std::string part; std::getline(in, part, ',');) {
            try {
                bytes.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 16)));
            } catch (const std::exception&) {
                std::fprintf(stderr, "qv-jack-midi-send: \"%s\" is no list of hex bytes\n", argv[k]);
                return 2;
            }
        }
        messages.push_back(bytes);
    }
    qvjack::JackPeer peer;
    std::string error;
    if (!peer.Open(argv[1], error)) {
        std::fprintf(stderr, "qv-jack-midi-send: %s\n", error.c_str());
        return 1;
    }
    if (!peer.WaitConnected()) {
        std::fprintf(stderr, "qv-jack-midi-send: nothing connected to %s\n", peer.OutName().c_str());
        return 1;
    }
    for (const qvjack::Bytes& m : messages) {
        peer.Send(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Closed before a cycle took them, the messages would be lost without a word.
    if (!peer.WaitSent()) {
        std::fprintf(stderr, "qv-jack-midi-send: the server ran no cycle to send in\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("sent %zu\n", messages.size());
    return 0;
}
