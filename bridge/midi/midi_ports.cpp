/*
 * Owns the MIDI input and output devices and carries messages between them and the rest of the
 * bridge. Each device keeps the name it was asked for, so OpenMissing and CloseGone can be called
 * repeatedly to bring what is open in line with what is installed. Input callbacks are reduced to
 * a COutMessage and handed to the Receive function with the input's index, while Send writes its
 * messages to the outputs that are open.
 */
#include "midi_ports.h"

#include <algorithm>
#include <atomic>

#include "midi/midi_device_lists.h"
#include "midi/midi_in_device.h"
#include "midi/midi_msg.h"
#include "midi/midi_out_device.h"

namespace qvbridge::midi {

class CMidiPorts::CIn : public CMidiInDevice {
  public:
    CIn(std::string name, std::size_t port, Receive receive)
        : m_wanted(std::move(name)), m_port(port), m_receive(std::move(receive)) {}
    // Closes here because m_receive is destroyed before the base destructor runs; a callback
    // arriving then would call a dead function object.
    ~CIn() override {
        if (IsOpen())
            Close();
    }
    const std::string& Wanted() const { return m_wanted; }
    std::uint64_t Received() const { return m_received.load(); }

    void OnControlChange(int channel, int controller, int value) override {
        Pass(0xB0, channel, controller, value);
    }
    void OnNoteOn(int channel, int note, int velocity) override { Pass(0x90, channel, note, velocity); }
    // A release is passed on as a note-on of velocity 0, its own velocity dropped, so the receiver
    // needs only one case for notes.
    void OnNoteOff(int channel, int note, int) override { Pass(0x90, channel, note, 0); }
    // The 14-bit value goes low seven bits first: 8192 gives the data bytes 0 and 64, and 0 | 64
    // << 7 is 8192 again.
    void OnPitchBend(int channel, int value) override { Pass(0xE0, channel, value & 0x7F, value >> 7); }
    void OnProgramChange(int channel, int program) override { Pass(0xC0, channel, program, 0); }
    void OnChannelPressure(int channel, int value) override { Pass(0xD0, channel, value, 0); }

  private:
    // The masks keep the channel in the status byte's low nibble and the data below 128: 0xB0 on
    // channel 2 becomes 0xB2.
    void Pass(int status, int channel, int data1, int data2) {
        ++m_received;
        m_receive(m_port, COutMessage{static_cast<std::uint8_t>(status | (channel & 15)),
                                      static_cast<std::uint8_t>(data1 & 0x7F),
                                      static_cast<std::uint8_t>(data2 & 0x7F)});
    }

    std::string m_wanted;
    std::size_t m_port;
    Receive m_receive;
    // Atomic because the MIDI thread counts while Inputs() may be reading from another thread.
    std::atomic<std::uint64_t> m_received{0};
};

class CMidiPorts::COut : public CMidiOutDevice {
  public:
    explicit COut(std::string name) : m_wanted(std::move(name)) {}
    ~COut() override {
        if (IsOpen())
            Close();
    }
    const std::string& Wanted() const { return m_wanted; }

  private:
    std::string m_wanted;
};

CMidiPorts::CMidiPorts(std::vector<std::string> inputs, std::vector<std::string> outputs, Receive receive) {
    // The index is fixed here, so an input keeps its port number even when those before it are
    // missing.
    for (std::size_t k = 0; k < inputs.size(); ++k)
        m_inputs.push_back(std::make_unique<CIn>(inputs[k], k, receive));
    for (std::string& name : outputs)
        m_outputs.push_back(std::make_unique<COut>(std::move(name)));
}

CMidiPorts::~CMidiPorts() {
    Close();
}

std::vector<std::string> CMidiPorts::OpenMissing() {
    std::vector<std::string> missing;
    for (auto& in : m_inputs)
        if (!in->IsOpen() && !in->Open(in->Wanted().c_str()))
            missing.push_back(in->Wanted());
    for (auto& out : m_outputs)
        if (!out->IsOpen() && !out->Open(out->Wanted().c_str()))
            missing.push_back(out->Wanted());
    return missing;
}

// A closed port stays in its list, so the next OpenMissing tries it again. Ports that are already
// closed are not reported.
std::vector<std::string> CMidiPorts::CloseGone() {
    std::vector<std::string> gone;
    auto installed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::vector<std::string> inputs = InstalledInputs();
    for (auto& in : m_inputs)
        if (in->IsOpen() && !installed(inputs, in->Wanted())) {
            in->Close();
            gone.push_back(in->Wanted());
        }
    std::vector<std::string> outputs = InstalledOutputs();
    for (auto& out : m_outputs)
        if (out->IsOpen() && !installed(outputs, out->Wanted())) {
            out->Close();
            gone.push_back(out->Wanted());
        }
    return gone;
}

void CMidiPorts::Close() {
    for (auto& in : m_inputs)
        if (in->IsOpen())
            in->Close();
    for (auto& out : m_outputs)
        if (out->IsOpen())
            out->Close();
}

void CMidiPorts::Send(const std::vector<COutMessage>& messages) {
    for (auto& out : m_outputs) {
        if (!out->IsOpen())
            continue;
        for (const COutMessage& m : messages) {
            CMidiMsg message(m.status, m.data1, m.data2);
            out->Output(message, true);
        }
    }
}

std::vector<CMidiPorts::CPortState> CMidiPorts::Inputs() const {
    std::vector<CPortState> out;
    for (const auto& in : m_inputs)
        out.push_back({in->Wanted(), in->IsOpen(), in->Received()});
    return out;
}

std::vector<CMidiPorts::CPortState> CMidiPorts::Outputs() const {
    std::vector<CPortState> out;
    for (const auto& o : m_outputs)
        out.push_back({o->Wanted(), o->IsOpen(), 0});
    return out;
}

std::vector<std::string> CMidiPorts::InstalledInputs() {
    CMidiInDeviceList list;
    list.Load();
    return list.m_names;
}

std::vector<std::string> CMidiPorts::InstalledOutputs() {
    CMidiOutDeviceList list;
    list.Load();
    std::vector<std::string> names;
    // The first is the mapper, which is no controller's port.
    for (std::size_t k = 0; k < list.m_names.size(); ++k)
        if (list.m_ids[k] != -1)
            names.push_back(list.m_names[k]);
    return names;
}

}  // namespace qvbridge::midi
