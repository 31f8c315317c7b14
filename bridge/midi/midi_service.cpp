/*
 * Joins the MIDI ports, the decoder and the mapper to the bridge. A message from a port is posted
 * to the loop, decoded into events and given to the mapper, which reads and sets controls through
 * this object's CTarget methods. In the other direction OnValue turns a host change into feedback,
 * limited in rate for each path. A one-second timer keeps closing ports that left and opening
 * those that came. Start sets that timer going; after Stop, queued handlers do nothing.
 */
#include "midi_service.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iostream>

#include "bridge.h"
#include "midi_map_file.h"
#include "platform/midi_backend.h"
#include "service.h"

namespace qvbridge::midi {

namespace asio = boost::asio;

namespace {

void Say(const std::string& line) {
    std::cerr << "quorvantis-bridge: " << line << "\n";
}

}  // namespace

// No port is opened yet; that waits for Start.
CMidiService::CMidiService(asio::io_context& io, CBridge& bridge)
    : m_io(io), m_bridge(bridge), m_mapper(bridge.Options().midiBindings, Say), m_reopenTimer(io) {
    platform::SetMidiClientName(bridge.Options().name);  // as JACK shows the bridge's ports
    // Captured weakly by each handler, since one may still be queued when the service is gone. A
    // shared copy would keep the flag alive and so never show that.
    std::weak_ptr<bool> alive = m_alive;
    m_ports = std::make_unique<CMidiPorts>(bridge.Options().midiIn, bridge.Options().midiOut,
                                           [this, alive](std::size_t port, const COutMessage& m) {
                                               // On the MIDI work thread: the map is the loop's.
                                               asio::post(m_io, [this, alive, port, m] {
                                                   // The alive test must come first: m_stopped is a
                                                   // member and may be read only while the object
                                                   // exists.
                                                   if (!alive.expired() && !m_stopped)
                                                       OnMessage(port, m);
                                               });
                                           });
}

CMidiService::~CMidiService() {
    Stop();
    *m_alive = false;
}

void CMidiService::Start() {
    Reopen();
}

// Can be called more than once; the destructor calls it again.
void CMidiService::Stop() {
    if (m_stopped)
        return;
    // Set before the cancels because a timer that has already expired may have its handler queued
    // without an error; the flag stops that one.
    m_stopped = true;
    m_reopenTimer.cancel();
    for (auto& [path, f] : m_feedback)
        if (f.timer)
            f.timer->cancel();
    m_ports->Close();
}

void CMidiService::Reopen() {
    // Closing goes first, so that a port which vanished counts as closed and OpenMissing tries it
    // in the same pass.
    for (const std::string& name : m_ports->CloseGone())
        Say("MIDI port \"" + name + "\" went away; it is opened again when it comes back");
    std::vector<std::string> missing = m_ports->OpenMissing();
    for (const std::string& name : missing)
        if (std::find(m_missingSaid.begin(), m_missingSaid.end(), name) == m_missingSaid.end())
            Say("MIDI port \"" + name + "\" is not there (" +
                platform::MidiBackendName(platform::ActiveMidiBackend()) +
                " drivers); it is opened when it comes");
    // Replaced, not added to: a missing port is said once, but one that came back and left again
    // is said anew.
    m_missingSaid = missing;
    std::weak_ptr<bool> alive = m_alive;
    m_reopenTimer.expires_after(kReopenEvery);
    // Each pass arms the next one, until a cancel brings an error or the service stops.
    m_reopenTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (!alive.expired() && !ec && !m_stopped)
            Reopen();
    });
}

// The port is not looked at: all inputs feed one decoder, so the same message from two controllers
// drives the same bindings.
void CMidiService::OnMessage(std::size_t, const COutMessage& m) {
    int channel = m.status & 15;
    std::vector<CMidiEvent> events;
    switch (m.status & 0xF0) {
        case 0xB0:
            // One controller message can yield several events, which is why the mapper is given
            // them as a list.
            events = m_decoder.ControlChange(channel, m.data1, m.data2);
            break;
        // Releases come here too, as velocity 0.
        case 0x90:
            events.push_back(m_decoder.Note(channel, m.data1, m.data2));
            break;
        case 0xE0:
            events.push_back(m_decoder.PitchBend(channel, m.data1 | m.data2 << 7));
            break;
        case 0xC0:
            events.push_back(m_decoder.Program(channel, m.data1));
            break;
        case 0xD0:
            events.push_back(m_decoder.Aftertouch(channel, m.data1));
            break;
        default:
            return;
    }
    // True only when learning changed the bindings, so ordinary knob moves write no file.
    if (m_mapper.OnEvents(events, *this, Clock::now())) {
        Save();
        Changed();
    }
}

void CMidiService::Save() {
    const std::string& file = m_bridge.Options().midiMap;
    if (file.empty())
        return;  // no file: the mappings last as long as the bridge
    std::string error;
    // A failed save is only reported; the bindings stay in use in memory.
    if (!SaveMapFile(file, m_mapper.Bindings(), error))
        Say("MIDI map not saved: " + error);
}

void CMidiService::Changed() {
    m_bridge.MidiChanged();
}

std::string CMidiService::Learn(const std::string& path) {
    // An empty path cannot be checked yet, as the touched control is known only when the event
    // arrives.
    if (!path.empty()) {
        std::optional<CControlView> control = Control(path);
        if (!control)
            return "no control at " + path;
        if (control->kind == CControlView::Kind::Text)
            return "a text control, which MIDI cannot set";
    }
    m_mapper.Learn(path);
    Changed();
    return "";
}

std::string CMidiService::Forget(const std::string& path) {
    if (!m_mapper.Forget(path))
        return "no mapping for " + path;
    Save();
    Changed();
    return "";
}

std::string CMidiService::MappingsText() const {
    return MapText(m_mapper.Bindings());
}

// Sends at once when the path has been quiet for the window, else once at its end. With a send at
// 0 ms, a change at 5 ms sets the timer for 20 ms and one at 12 ms adds nothing, because the value
// is read at 20 ms.
void CMidiService::OnValue(const std::string& path) {
    if (m_stopped || !m_mapper.Maps(path))
        return;
    m_mapper.OnHostValue(path, *this);
    CFeedback& f = m_feedback[path];
    auto now = Clock::now();
    if (now - f.last >= kFeedbackWindow) {
        SendFeedback(path);
        return;
    }
    if (f.due)
        return;  // the change goes out with the one waiting, which reads the value then
    f.due = true;
    if (!f.timer)
        f.timer = std::make_unique<asio::steady_timer>(m_io);
    std::weak_ptr<bool> alive = m_alive;
    // Counted from the last send and not from now, so steady changes cannot keep pushing the
    // message back.
    f.timer->expires_at(f.last + kFeedbackWindow);
    f.timer->async_wait([this, alive, path](const boost::system::error_code& ec) {
        if (alive.expired() || ec || m_stopped)
            return;
        SendFeedback(path);
    });
}

void CMidiService::SendFeedback(const std::string& path) {
    CFeedback& f = m_feedback[path];
    // Cleared so that the next change within the new window can arm the timer again.
    f.due = false;
    f.last = Clock::now();
    m_ports->Send(m_mapper.Feedback(path, *this));
}

void CMidiService::OnLayout() {
    // Before the bridge has settled, a path could be absent merely because its host is not read
    // yet. The flag is set only past this test, so later layouts try again.
    if (m_pathsChecked || !m_bridge.Settled())
        return;
    m_pathsChecked = true;
    m_mapper.CheckPaths(*this);
}

std::optional<CControlView> CMidiService::Control(const std::string& path) const {
    const CNode* node = m_bridge.Space().Find(path);
    if (node != nullptr && node->kind == CNode::Kind::Snapshot && node->role == "snapshot-select") {
        // The list of snapshots as a selector: a program change recalls the one of its number.
        const std::vector<std::string>& names = m_bridge.Snapshots().Names();
        auto current = std::find(names.begin(), names.end(), m_bridge.View().state.snapshot);
        CControlView v;
        v.kind = CControlView::Kind::Selector;
        // Three snapshots give items 0 to 2; with none this is -1 and hasValue is false.
        v.maxItem = static_cast<std::int32_t>(names.size()) - 1;
        v.value = current != names.end() ? static_cast<std::int32_t>(current - names.begin()) : 0;
        v.hasValue = !names.empty();
        return v;
    }
    // Only a control's own address counts; its value sub-addresses are refused like unknown paths.
    if (node == nullptr || node->kind != CNode::Kind::Control || node->sub != Sub::Own)
        return std::nullopt;
    // The fields are copied out under the mirror's lock, since the control found may change or go
    // once it is released.
    return m_bridge.View().mirrors[node->host]->Read(
        [&](const CMirrorState& s) -> std::optional<CControlView> {
            const CMirrorControl* c = s.Find(node->dev, node->in, node->controlKind, node->number);
            if (c == nullptr)
                return std::nullopt;
            CControlView v;
            v.kind = c->kind == kModifier   ? CControlView::Kind::Modifier
                     : c->kind == kSelector ? CControlView::Kind::Selector
                                            : CControlView::Kind::Text;
            v.value = c->raw;
            v.maxItem = c->maxItem;
            v.hasValue = c->hasValue;
            return v;
        });
}

std::string CMidiService::Set(const std::string& path, std::int32_t value) {
    std::optional<CControlView> control = Control(path);
    if (!control)
        return "no control at " + path;
    // Snapshots are recalled by the bridge itself, so this goes to them and not to a host as a
    // command. Control has just found the node, so the look-up below cannot give null.
    if (path == kSnapshotSelectNode) {
        CArg item;
        item.type = 'i';
        item.i = value;
        return m_bridge.Snapshots().OnSet(*m_bridge.Space().Find(path), item);
    }
    CCommand command;
    command.kind =
        control->kind == CControlView::Kind::Modifier ? CCommand::Kind::Modifier : CCommand::Kind::Selector;
    command.value = value;
    return m_bridge.Send(path, command);
}

std::string CMidiService::Touched() const {
    const CBridgeState& state = m_bridge.View().state;
    // The last learnt address is ignored once the host's learning is off.
    return state.learning ? state.learn : std::string();
}

nlohmann::ordered_json CMidiService::Status() const {
    using json = nlohmann::ordered_json;
    auto ports = [](const std::vector<CMidiPorts::CPortState>& list, bool input) {
        json out = json::array();
        for (const auto& p : list) {
            json port = {{"name", p.name}, {"open", p.open}};
            if (input)
                port["received"] = p.received;
            out.push_back(std::move(port));
        }
        return out;
    };
    json status = json::object();
    status["drivers"] = platform::MidiBackendName(platform::ActiveMidiBackend());
    status["inputs"] = ports(m_ports->Inputs(), true);
    status["outputs"] = ports(m_ports->Outputs(), false);
    status["installed"] = {{"inputs", CMidiPorts::InstalledInputs()},
                           {"outputs", CMidiPorts::InstalledOutputs()}};
    status["file"] = m_bridge.Options().midiMap;
    // Unlike the learn node, this tells the two cases apart: null when not learning, an empty text
    // when waiting for the touched control.
    status["learning"] = m_mapper.Learning() ? json(*m_mapper.Learning()) : json(nullptr);
    // Parsed back from the file's form, so each entry shows the fields the map file has, with
    // "found" added to say whether its path names a control now.
    json mappings = json::parse(MappingsText())["mappings"];
    for (auto& m : mappings)
        m["found"] = Control(m["path"].get<std::string>()).has_value();
    status["mappings"] = std::move(mappings);
    return status;
}

}  // namespace qvbridge::midi
