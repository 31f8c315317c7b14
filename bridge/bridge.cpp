#include "bridge.h"

#include <algorithm>
#include <iostream>

#include "dns_sd.h"
#include "midi/midi_nodes.h"
#include "midi/midi_service.h"
#include "osc_pattern.h"
#include "osc_server.h"
#include "oscquery_server.h"
#include "service.h"

namespace qvbridge {

namespace asio = boost::asio;

namespace {

constexpr std::int32_t kLearnSignal = CPNS::Osc::kSignalLearning;
// Announcements wait while a client has this many frames to write, or a quarter of the bytes it may hold (a
// plug-in's PATH_ADDED with its node is hundreds of KiB), for at most kMaxAnnounceWaits turns of
// kAnnounceWait: past that the slow client is the one to go (at its bound), not everyone's announcements.
constexpr std::size_t kAnnounceBacklog = 256;
constexpr int kMaxAnnounceWaits = 100;
constexpr auto kAnnounceWait = std::chrono::milliseconds(1);
// The nodes one layout makes for new devices: a few milliseconds of the loop (a host's plug-ins of 512
// parameters, two at a time).
constexpr std::size_t kLayoutBudget = 4096;

std::string Command(const char* command, nlohmann::ordered_json data) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["COMMAND"] = command;
    j["DATA"] = std::move(data);  // a large subtree is not copied into the message
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The nodes of the subtree at `node`, counted up to `limit` (past it, limit + 1).
std::size_t SubtreeSize(const CAddressSpace& space, const CNode& node, std::size_t limit) {
    std::size_t count = 1;
    for (const std::string& child : node.children) {
        if (count > limit) {
            break;
        }
        if (const CNode* c = space.Find(child)) {
            count += SubtreeSize(space, *c, limit - count);
        }
    }
    return std::min(count, limit + 1);
}

}  // namespace

CBridge::CBridge(asio::io_context& io, COptions options)
    : m_io(io), m_options(std::move(options)), m_learningTimer(io), m_rebuildTimer(io), m_announceTimer(io) {
    for (std::size_t h = 0; h < m_options.hosts.size(); ++h) {
        CSessionSettings settings;
        settings.token = m_options.hostToken;
        CSessionEvents events;
        events.structure = [this] { OnStructure(); };
        events.value = [this, h](std::int32_t dev, std::int32_t in, std::int32_t kind, std::int32_t number) {
            OnValue(h, dev, in, kind, number);
        };
        events.learn = [this, h](std::int32_t dev, std::int32_t in, std::int32_t number) {
            OnLearn(h, dev, in, number);
        };
        // A token that a host refuses is the user's to mend: serving without that host would only hide it.
        events.refused = [this](const std::string& why) {
            if (m_stopped) {
                return;
            }
            m_failure = why;
            Stop();
            m_io.stop();
        };
        m_hosts.push_back(std::make_unique<CHostSession>(io, m_options.hosts[h], settings, events));
        m_mirrors.push_back(&m_hosts.back()->Mirror());
    }
    m_osc = std::make_unique<COscServer>(io, *this);
    m_http = std::make_unique<COscQueryServer>(io, *this);
    m_snapshots = std::make_unique<CSnapshotService>(*this, m_options.snapshots.empty()
                                                                ? qvsnap::DefaultFolder()
                                                                : std::filesystem::path(m_options.snapshots));
    m_state.snapshots = &m_snapshots->Names();
    if (m_options.Midi()) {
        m_midi = std::make_unique<midi::CMidiService>(io, *this);
        m_state.midi = m_midi.get();
        m_space.ServeMidi(true);
    }
    m_space.Budget(kLayoutBudget);
}

CBridge::~CBridge() {
    *m_alive = false;
    Stop();
}

bool CBridge::Start(std::string& error) {
    if (!m_osc->Open(m_options.osc, error) || !m_http->Open(m_options.http, error)) {
        return false;
    }
    for (auto& host : m_hosts) {
        if (!host->Start(error)) {
            return false;
        }
    }
    if (m_options.dnsSd) {
        m_dnsSd = CDnsSd::ForBridge(m_options.name, ToEndpoint(HttpAddress()).address(), HttpAddress().port,
                                    ToEndpoint(OscAddress()).address(), OscAddress().port);
    }
    Rebuild();
    if (m_midi) {
        m_midi->Start();
    }
    return true;
}

void CBridge::Stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    m_snapshots->Stop();
    if (m_state.learning) {
        for (auto& host : m_hosts) {
            host->Signal(kLearnSignal, 0);
        }
    }
    m_learningTimer.cancel();
    m_rebuildTimer.cancel();
    m_announceTimer.cancel();
    m_announcements.clear();
    for (auto& host : m_hosts) {
        host->Stop();
    }
    m_dnsSd.reset();
    if (m_midi) {
        m_midi->Stop();
    }
    m_http->Close();
    m_osc->Close();
}

std::string CBridge::AnnouncedHost() const {
    return m_dnsSd ? m_dnsSd->AnnouncedHost() : std::string();
}

CPNS::Osc::CNetAddress CBridge::HttpAddress() const {
    return m_http->Local();
}
CPNS::Osc::CNetAddress CBridge::OscAddress() const {
    return m_osc->Local();
}

bool CBridge::Settled() const {
    for (const auto& host : m_hosts) {
        if (!host->Settled()) {
            return false;
        }
    }
    return !m_rebuildPosted && !m_space.Pending() && m_announcements.empty();
}

void CBridge::SetCurrentSnapshot(const std::string& name) {
    m_state.snapshot = name;
    FanOut(kSnapshotCurrentNode);
}

void CBridge::OnStructure() {
    if (m_snapshots) {
        m_snapshots->OnStructure();
    }
    // Many changes of one burst (a chain rebuilt, a tree read) make one new layout; while a tree is being
    // read, a large one waits longer between layouts, so that laying it out never takes more than a third
    // of the loop's time, the rest being the reading's (announcements go in slices between the two). Once
    // nothing is being read there is nothing to leave room for: the layout comes at once.
    bool reading = std::any_of(m_hosts.begin(), m_hosts.end(), [](const auto& h) { return h->Reading(); });
    auto wait = std::chrono::steady_clock::duration(std::chrono::milliseconds(10));
    if (reading) {
        wait = std::max(wait, m_lastRebuild * 2);
    }
    PostRebuild(wait);
}

void CBridge::PostRebuild(std::chrono::steady_clock::duration wait) {
    auto due = std::chrono::steady_clock::now() + wait;
    if (m_rebuildPosted && due >= m_rebuildDue) {
        return;
    }
    m_rebuildPosted = true;
    m_rebuildDue = due;
    std::weak_ptr<bool> alive = m_alive;
    m_rebuildTimer.expires_at(due);  // an earlier wait ends unanswered
    m_rebuildTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (!alive.expired() && !ec) {
            Rebuild();
        }
    });
}

void CBridge::Rebuild() {
    m_rebuildPosted = false;
    auto start = std::chrono::steady_clock::now();
    CAddressSpace::CDiff diff =
        m_space.Rebuild(m_mirrors, m_snapshots ? m_snapshots->Names() : std::vector<std::string>{});
    m_lastRebuild = std::chrono::steady_clock::now() - start;
    if (m_space.Pending()) {
        // New devices beyond one layout's share: the next share after the loop has served the others, and
        // while a host is read, after as long again, which leaves the reading its half.
        bool reading =
            std::any_of(m_hosts.begin(), m_hosts.end(), [](const auto& h) { return h->Reading(); });
        PostRebuild(reading ? std::max<std::chrono::steady_clock::duration>(m_lastRebuild,
                                                                            std::chrono::milliseconds(1))
                            : std::chrono::steady_clock::duration::zero());
    }
    if (m_midi) {
        m_midi->OnLayout();
    }
    if (diff.Empty()) {
        return;
    }
    // Nobody to tell: no announcement is made at all (a client that comes later reads the tree).
    if (!m_http->HasListeners()) {
        m_announcements.clear();
        return;
    }
    // Queued behind those of earlier layouts, so that a client sees every change in the order it came.
    using K = CAnnouncement::Kind;
    // A value sub-address is announced only to the clients that asked for them. A removed one's control is
    // still there (a subtree is removed at its top).
    auto isSub = [this](const std::string& a, bool gone) {
        const CNode* n = m_space.Find(gone ? ParentOf(a) : a);
        return n != nullptr && n->kind == CNode::Kind::Control && (gone || n->sub != Sub::Own);
    };
    for (std::string& a : diff.removed) {
        bool sub = isSub(a, true);
        m_announcements.push_back({K::Removed, std::move(a), {}, sub});
    }
    for (auto& [from, to] : diff.renamed) {
        m_announcements.push_back({K::Renamed, std::move(to), std::move(from), false});
    }
    for (std::string& a : diff.added) {
        bool sub = isSub(a, false);
        m_announcements.push_back({K::Added, std::move(a), {}, sub});
    }
    for (std::string& a : diff.changed) {
        bool sub = isSub(a, false);
        m_announcements.push_back({K::Changed, std::move(a), {}, sub});
    }
    if (!m_announcePosted) {
        PostAnnounce({});
    }
}

void CBridge::PostAnnounce(std::chrono::steady_clock::duration after) {
    m_announcePosted = true;
    std::weak_ptr<bool> alive = m_alive;
    m_announceTimer.expires_after(after);
    m_announceTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (!alive.expired() && !ec) {
            AnnounceSlice();
        }
    });
}

void CBridge::AnnounceSlice() {
    m_announcePosted = false;
    if (m_stopped || !m_http->HasListeners()) {
        m_announcements.clear();
        return;
    }
    // Frames are written one a loop turn while slices follow each other: let the clients catch up first.
    const bool backlogged =
        m_http->Backlog() > kAnnounceBacklog || m_http->BacklogBytes() > m_http->QueueBytes() / 4;
    if (backlogged && m_announceWaits < kMaxAnnounceWaits) {
        ++m_announceWaits;
        PostAnnounce(kAnnounceWait);
        return;
    }
    m_announceWaits = 0;
    using K = CAnnouncement::Kind;
    const std::size_t slice = std::max<std::size_t>(m_options.announceSlice, 1);
    std::size_t budget = slice;
    CNamespaceView view = View();
    while (!m_announcements.empty() && budget > 0) {
        CAnnouncement a = std::move(m_announcements.front());
        m_announcements.pop_front();
        switch (a.kind) {
            case K::Removed:
                m_http->Announce(Command("PATH_REMOVED", a.address), a.sub);
                --budget;
                continue;
            case K::Renamed: {
                nlohmann::ordered_json data = nlohmann::ordered_json::object();
                data["OLD"] = a.from;
                data["NEW"] = a.address;
                m_http->Announce(Command("PATH_RENAMED", std::move(data)));
                --budget;
                continue;
            }
            case K::Changed:
                m_http->Announce(Command("PATH_CHANGED", a.address), a.sub);
                --budget;
                continue;
            case K::Added:
                break;
        }
        const CNode* node = m_space.Find(a.address);
        if (node == nullptr) {
            continue;  // gone since: its PATH_REMOVED is queued behind
        }
        if (!a.told) {
            // The proposal's form: the path alone; the client reads the node.
            m_http->Announce(Command("PATH_ADDED", a.address), a.sub, COscQueryServer::Audience::Paths);
            a.told = true;
            if (!m_http->HasNodeListeners()) {
                --budget;
                continue;
            }
        }
        std::size_t size = SubtreeSize(m_space, *node, slice);
        auto nodeJson = [&](bool contents) {
            return [&, contents](bool subs) {
                // {"COMMAND":"PATH_ADDED","DATA":node}, the node written straight into the message.
                std::string text = R"({"COMMAND":"PATH_ADDED","DATA":)";
                WriteNodeJson(text, view, *node, contents, kAllLevels, subs);
                text += '}';
                return text;
            };
        };
        if (size <= budget) {
            m_http->AnnounceNode(nodeJson(true), a.sub);
            budget -= size;
        } else if (size <= slice) {
            // Whole in the next slice.
            m_announcements.push_front(std::move(a));
            break;
        } else {
            // Larger than any slice: the node alone now, then its children in its place, as they are now
            // (a child that a later layout adds has an announcement of its own behind).
            m_http->AnnounceNode(nodeJson(false), a.sub);
            --budget;
            for (auto c = node->children.rbegin(); c != node->children.rend(); ++c) {
                const CNode* child = m_space.Find(*c);
                m_announcements.push_front(
                    {K::Added, *c, {}, child != nullptr && child->sub != Sub::Own, /*told=*/true});
            }
        }
    }
    if (!m_announcements.empty()) {
        PostAnnounce({});
    }
}

// The node's own value comes first, then those of its direct children if it is a control's own
// address. An unknown address or a node without a value gives no entry, so the result may be
// empty.
std::vector<std::pair<std::string, CValue>> CBridge::ValuesOf(const std::string& address) const {
    std::vector<std::pair<std::string, CValue>> out;
    const CNode* node = m_space.Find(address);
    if (node == nullptr) {
        return out;
    }
    CNamespaceView view = View();
    if (auto v = NodeValue(view, *node)) {
        out.emplace_back(node->address, *v);
    }
    if (node->kind == CNode::Kind::Control && node->sub == Sub::Own) {
        for (const std::string& child : node->children) {
            if (const CNode* c = m_space.Find(child)) {
                if (auto v = NodeValue(view, *c)) {
                    out.emplace_back(c->address, *v);
                }
            }
        }
    }
    return out;
}

void CBridge::FanOut(const std::string& address) {
    std::vector<std::pair<std::string, CValue>> values = ValuesOf(address);
    if (values.empty()) {
        return;
    }
    // Each message is encoded once; the destinations of plain OSC are gathered once for all of them (a
    // datagram each, since many OSC clients take no bundles), each WebSocket client gets one frame of those it
    // listens to (the web page takes bundles).
    std::vector<CStreamedValue> messages;
    std::vector<std::vector<std::uint8_t>> datagrams;
    messages.reserve(values.size());
    datagrams.reserve(values.size());
    for (const auto& [a, v] : values) {
        datagrams.push_back(EncodeValue(a, v));
        messages.push_back(
            {a, a != address, std::make_shared<const std::vector<std::uint8_t>>(datagrams.back())});
    }
    m_osc->Feedback(datagrams);
    m_http->Stream(address, messages);
}

void CBridge::OnValue(std::size_t host, std::int32_t dev, std::int32_t in, std::int32_t kind,
                      std::int32_t number) {
    if (m_snapshots) {
        m_snapshots->OnValue({host, dev, in, kind, number});
    }
    if (const std::string* address = m_space.AddressOf({host, dev, in, kind, number})) {
        FanOut(*address);
        if (m_midi) {
            m_midi->OnValue(*address);
        }
    }
}

// The event carries no kind, so the kinds are tried in this order and the first with an address
// wins. m_state.learn must be set before FanOut, which reports what the state holds.
void CBridge::OnLearn(std::size_t host, std::int32_t dev, std::int32_t in, std::int32_t number) {
    for (std::int32_t kind : {kModifier, kSelector, kText}) {
        if (const std::string* address = m_space.AddressOf({host, dev, in, kind, number})) {
            m_state.learn = *address;
            FanOut(kLearnNode);
            return;
        }
    }
}

// The signal goes out on every call, but the timer chain starts only on the change from off to on,
// and listeners hear only of a change. Setting 1 twice thus signals twice and reports once.
void CBridge::SetLearning(bool on) {
    bool was = m_state.learning;
    m_state.learning = on;
    for (auto& host : m_hosts) {
        host->Signal(kLearnSignal, on ? 1 : 0);
    }
    if (on && !was) {
        RenewLearning();
    } else if (!on) {
        m_learningTimer.cancel();
    }
    if (on != was) {
        FanOut(kLearningNode);
    }
}

// Re-arms itself each second, half the hosts' limit, until learning is off or the timer is
// cancelled.
void CBridge::RenewLearning() {
    // The hosts end learning 2 s after the last signal.
    std::weak_ptr<bool> alive = m_alive;
    m_learningTimer.expires_after(std::chrono::seconds(1));
    m_learningTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired() || ec || !m_state.learning) {
            return;
        }
        for (auto& host : m_hosts) {
            host->Signal(kLearnSignal, 1);
        }
        RenewLearning();
    });
}

std::vector<std::string> CBridge::Resolve(const std::string& address, std::string& why) const {
    if (!IsPattern(address)) {
        return {address};
    }
    std::vector<std::string> matched = m_space.Match(address, kMaxPatternMatches);
    if (matched.empty()) {
        why = "no address matches";
    } else if (matched.size() > kMaxPatternMatches) {
        why = "matches more than " + std::to_string(kMaxPatternMatches) + " addresses";
        matched.clear();
    }
    return matched;
}

bool CBridge::Triggers(const std::string& address) const {
    const CNode* node = m_space.Find(address);
    return node != nullptr && ActionOf(*node) == Action::Trigger;
}

std::string CBridge::Set(const std::string& address, const CArg& arg) {
    const CNode* node = m_space.Find(address);
    if (node == nullptr) {
        return "no such address";
    }
    switch (node->kind) {
        case CNode::Kind::Container:
            return "not a value";
        case CNode::Kind::Learn:
            return "read-only";
        case CNode::Kind::Midi:
            if (arg.type != 's') {
                return "a control's address";
            }
            if (node->address == midi::kMidiLearnNode) {
                return m_midi->Learn(arg.s);
            }
            if (node->address == midi::kMidiForgetNode) {
                return m_midi->Forget(arg.s);
            }
            return "read-only";
        case CNode::Kind::Learning: {
            if (arg.type != 'i' && arg.type != 'f' && arg.type != 'T' && arg.type != 'F' && arg.type != 'h' &&
                arg.type != 'd') {
                return "0 or 1";
            }
            SetLearning(arg.type == 'f' || arg.type == 'd' ? arg.f != 0 : arg.i != 0);
            return "";
        }
        case CNode::Kind::Snapshot:
            return m_snapshots->OnSet(*node, arg);
        case CNode::Kind::Control:
            break;
    }
    const Action action = ActionOf(*node);
    if (action == Action::None) {
        return "takes no change";
    }
    // A user's hand on a control ends a snapshot's fade of it.
    m_snapshots->Touched({node->host, node->dev, node->in, node->controlKind, node->number});
    CHostSession& host = *m_hosts[node->host];
    if (action == Action::Trigger) {
        // Whatever the message holds: a trigger has nothing to choose.
        host.SetSelector(node->dev, node->in, node->number, 0);
        return "";
    }
    bool unchanged = false;
    CSetResult result = m_mirrors[node->host]->Read([&](const CMirrorState& s) {
        const CMirrorControl* c = s.Find(node->dev, node->in, node->controlKind, node->number);
        if (c == nullptr) {
            return CSetResult{std::nullopt, "no such control"};
        }
        CSetResult r = ParseSet(*c, node->sub, arg);
        // Writing a control its current value is no change: a host would act on it anyway (a performance
        // reloaded, a program's edits lost, a value snapped to the wire's step), and clients that send
        // values back must not.
        if (r.command && c->hasValue && !r.command->relative &&
            (r.command->kind == CCommand::Kind::Text ? c->text && r.command->text == *c->text
                                                     : r.command->value == c->raw)) {
            unchanged = true;
        }
        return r;
    });
    if (!result.command) {
        return result.error;
    }
    const CCommand& c = *result.command;
    if (action == Action::Choice && c.kind == CCommand::Kind::Selector && c.value == 0) {
        return "";  // the prompt: nothing chosen
    }
    if (unchanged && action != Action::Choice) {
        return "";
    }
    return Send(address, c);
}

std::string CBridge::Send(const std::string& address, const CCommand& c) {
    const CNode* node = m_space.Find(address);
    if (node == nullptr || node->kind != CNode::Kind::Control) {
        return "no such control";
    }
    CHostSession& host = *m_hosts[node->host];
    switch (c.kind) {
        case CCommand::Kind::Modifier:
            host.SetModifier(node->dev, node->in, node->number, c.value, c.relative);
            break;
        case CCommand::Kind::Selector:
            if (node->role == "load") {
                m_snapshots->LoadSent(*node, c.value);  // a snapshot saved later knows which item it was
            }
            host.SetSelector(node->dev, node->in, node->number, c.value);
            break;
        case CCommand::Kind::Text:
            host.SetText(node->dev, node->in, node->number, c.text);
            break;
    }
    return "";
}

void CBridge::MidiChanged() {
    FanOut(midi::kMidiLearnNode);
    FanOut(midi::kMidiMappingsNode);
}

}  // namespace qvbridge
