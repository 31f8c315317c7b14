// The controllers' ports: one input device of the MIDI class library per --midi-in and one output device per
// --midi-out, opened by the driver's name and opened again while one is missing (on JACK the back-end also
// connects a port again when it comes back). Input arrives on the class library's work thread and is handed
// on as plain messages; output is sent from the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi_mapper.h"

namespace qvbridge::midi {

class CMidiPorts {
  public:
    // A message from input `port` (its place in the --midi-in list), on the MIDI work thread.
    using Receive = std::function<void(std::size_t port, const COutMessage& message)>;

    CMidiPorts(std::vector<std::string> inputs, std::vector<std::string> outputs, Receive receive);
    ~CMidiPorts();
    CMidiPorts(const CMidiPorts&) = delete;
    CMidiPorts& operator=(const CMidiPorts&) = delete;

    // Opens what is closed; returns the names that could not be opened this time.
    std::vector<std::string> OpenMissing();
    // Closes the open ports whose drivers are no longer installed (a controller unplugged), so that they are
    // opened afresh when they come back; returns their names.
    std::vector<std::string> CloseGone();
    void Close();
    // To every open output.
    void Send(const std::vector<COutMessage>& messages);

    struct CPortState {
        std::string name;
        bool open = false;
        std::uint64_t received = 0;  // inputs: the messages that came in
    };
    std::vector<CPortState> Inputs() const;
    std::vector<CPortState> Outputs() const;
    // The drivers installed now, by name.
    static std::vector<std::string> InstalledInputs();
    static std::vector<std::string> InstalledOutputs();

  private:
    class CIn;
    class COut;
    std::vector<std::unique_ptr<CIn>> m_inputs;
    std::vector<std::unique_ptr<COut>> m_outputs;
};

}  // namespace qvbridge::midi
