#include "namespace_json.h"

#include <algorithm>
#include <iterator>

#include "json_writer.h"
#include "midi/midi_nodes.h"

namespace qvbridge {

using json = nlohmann::ordered_json;

json ValueJson(const CValue& value) {
    switch (value.type) {
        case 'f':
            return value.f;
        case 'i':
            return value.i;
        default:
            return value.s;
    }
}

namespace {

const char* KindName(std::int32_t kind) {
    return kind == kModifier ? "modifier" : kind == kSelector ? "selector" : "text";
}

std::string_view Segment(std::string_view address) {
    return address.substr(address.rfind('/') + 1);
}

// The attributes that every node of a kind has alike, dumped once.
const std::string& Constant(int which) {
    static const std::vector<std::string> constants = [] {
        std::vector<std::string> c;
        c.push_back(json::array({{{"MIN", 0.0}, {"MAX", 1.0}}}).dump());          // 0 a fraction's range
        c.push_back(json::array({"both"}).dump());                                // 1 clip both
        c.push_back(json::array({{{"MIN", 0}, {"MAX", 65535}}}).dump());          // 2 raw range
        c.push_back(json::array({{{"MIN", kMinBpm}, {"MAX", kMaxBpm}}}).dump());  // 3 tempo range
        c.push_back(json::array({"time.bpm"}).dump());                            // 4
        c.push_back(json::array({{{"MIN", -1.0}, {"MAX", 1.0}}}).dump());         // 5 step range
        c.push_back(json::array({{{"MIN", 0}, {"MAX", 1}, {"VALS", {0, 1}}}}).dump());  // 6 learning
        c.push_back(json::array({{{"MIN", 0.0}, {"MAX", 3600.0}}}).dump());             // 7 a fade
        c.push_back(json::array({"time.s"}).dump());                                    // 8
        return c;
    }();
    return constants[static_cast<std::size_t>(which)];
}
enum {
    kFraction,
    kClipBoth,
    kRawRange,
    kBpmRange,
    kBpmUnit,
    kStepRange,
    kLearningRange,
    kFadeRange,
    kSeconds
};

void Items(CJsonWriter& w, const CMirrorControl& c, std::int32_t from) {
    w.Open('[');
    const std::int32_t count =
        std::max<std::int32_t>(c.maxItem + 1, static_cast<std::int32_t>(c.items.size()));
    for (std::int32_t k = from; k < count; ++k) {
        w.String(ItemText(c, k));
    }
    w.Close(']');
}

void Texts(CJsonWriter& w, const std::vector<std::string>& texts) {
    w.Open('[');
    for (const std::string& t : texts) {
        w.String(t);
    }
    w.Close(']');
}

// [{"VALS": [...]}]
template <typename F>
void ValsRange(CJsonWriter& w, F&& vals) {
    w.Key("RANGE");
    w.Open('[');
    w.Open('{');
    w.Key("VALS");
    vals();
    w.Close('}');
    w.Close(']');
}

void ControlAttributes(CJsonWriter& w, const CNode& node, const CMirrorControl& c) {
    const Action action = ActionOf(node);
    w.Key("QV_KIND");
    w.String(KindName(c.kind));
    w.Key("QV_ID");
    w.Open('[');
    w.Int(node.dev);
    w.Int(node.in);
    w.Int(c.kind);
    w.Int(c.number);
    w.Close(']');
    if (c.hasValue) {
        w.Key("QV_DISPLAY");
        w.String(c.Display());
    }
    if (c.kind == kSelector && (node.sub == Sub::Own || node.sub == Sub::Text)) {
        w.Key("QV_ITEMS");
        Items(w, c, 0);
    }
    switch (action) {
        case Action::None:
            // Takes no change and carries no value: nothing to set, nothing to read.
            w.Key("ACCESS");
            w.Int(0);
            return;
        case Action::Trigger:
            // Every write acts: an impulse without a value, so that no client sends a value back to it.
            w.Key("TYPE");
            w.String("I");
            w.Key("ACCESS");
            w.Int(2);
            return;
        case Action::Choice:
            // Every write of an item acts (item 0 is the prompt): write-only, offered by name.
            w.Key("TYPE");
            w.String("s");
            ValsRange(w, [&] { Items(w, c, 1); });
            w.Key("ACCESS");
            w.Int(2);
            return;
        case Action::Value:
            break;
    }
    w.Key("TYPE");
    w.String(TypeOf(c, node.sub));
    if (auto v = ValueOf(c, node.sub)) {
        w.Key("VALUE");
        w.Open('[');
        w.Value(*v);
        w.Close(']');
    }
    switch (node.sub) {
        case Sub::Own:
            if (c.kind == kModifier) {
                w.Key("RANGE");
                w.Raw(Constant(kFraction));
                w.Key("CLIPMODE");
                w.Raw(Constant(kClipBoth));
            } else if (c.kind == kSelector) {
                ValsRange(w, [&] { Items(w, c, 0); });
                w.Key("QV_INDEX");
                w.Int(c.raw);
            }
            w.Key("ACCESS");
            w.Int(c.hasValue ? 3 : 2);
            break;
        case Sub::Raw:
            w.Key("RANGE");
            if (c.kind == kSelector) {
                w.Open('[');
                w.Open('{');
                w.Key("MIN");
                w.Int(0);
                w.Key("MAX");
                w.Int(std::max(c.maxItem, 0));
                w.Close('}');
                w.Close(']');
            } else {
                w.Raw(Constant(kRawRange));
            }
            w.Key("CLIPMODE");
            w.Raw(Constant(kClipBoth));
            w.Key("ACCESS");
            w.Int(3);
            break;
        case Sub::Bpm:
            w.Key("RANGE");
            w.Raw(Constant(kBpmRange));
            w.Key("CLIPMODE");
            w.Raw(Constant(kClipBoth));
            w.Key("UNIT");
            w.Raw(Constant(kBpmUnit));
            w.Key("ACCESS");
            w.Int(3);
            break;
        case Sub::Step:
            w.Key("RANGE");
            w.Raw(Constant(kStepRange));
            w.Key("ACCESS");
            w.Int(2);
            break;
        case Sub::Text:
            if (c.kind == kSelector) {
                ValsRange(w, [&] { Items(w, c, 0); });
            }
            w.Key("ACCESS");
            w.Int(1);
            break;
    }
}

void SnapshotAttributes(CJsonWriter& w, const CNode& node, const CBridgeState& state) {
    if (node.role == "snapshot-current") {
        w.Key("TYPE");
        w.String("s");
        w.Key("VALUE");
        w.Open('[');
        w.String(state.snapshot);
        w.Close(']');
        w.Key("ACCESS");
        w.Int(1);
    } else if (node.role == "snapshot-select") {
        // A choice of the snapshots, by name or by number (a program change picks the one of its number).
        // Every write recalls: write-only, so that no client sends a value back to it (the one recalled last
        // is at /bridge/snapshot/current).
        const std::vector<std::string> none;
        const std::vector<std::string>& names = state.snapshots != nullptr ? *state.snapshots : none;
        w.Key("TYPE");
        w.String("s");
        ValsRange(w, [&] { Texts(w, names); });
        w.Key("QV_ITEMS");
        Texts(w, names);
        w.Key("ACCESS");
        w.Int(2);
    } else if (node.role == "recall") {
        // A trigger: writing it recalls; its value, when one is sent, is the fade's length.
        w.Key("TYPE");
        w.String("f");
        w.Key("RANGE");
        w.Raw(Constant(kFadeRange));
        w.Key("UNIT");
        w.Raw(Constant(kSeconds));
        w.Key("ACCESS");
        w.Int(2);
    } else {
        w.Key("TYPE");
        w.String("s");
        w.Key("ACCESS");
        w.Int(2);
    }
}

// Controls looked up in one look at a mirror: a run of siblings is mostly the input's controls in order, so
// the one after the last found is tried first.
class CControlCursor {
  public:
    const CMirrorControl* Find(const CMirrorState& s, const CNode& node) {
        if (m_input != nullptr && m_dev == node.dev && m_input->number == node.in &&
            m_next < m_input->controls.size() && m_input->index.size() == m_input->controls.size()) {
            const CMirrorControl& c = m_input->controls[m_next];
            if (c.kind == node.controlKind && c.number == node.number) {
                ++m_next;
                return &c;
            }
        }
        const CMirrorDevice* d = s.Find(node.dev);
        const CMirrorInput* in = d != nullptr ? d->Find(node.in) : nullptr;
        const CMirrorControl* c = in != nullptr ? in->Find(node.controlKind, node.number) : nullptr;
        if (c != nullptr) {
            m_dev = node.dev;
            m_input = in;
            m_next = static_cast<std::size_t>(c - in->controls.data()) + 1;
        }
        return c;
    }

  private:
    std::int32_t m_dev = 0;
    const CMirrorInput* m_input = nullptr;
    std::size_t m_next = 0;
};

// The node's object opened and its own attributes, not its contents. A control's mirror is looked at here,
// or, with `locked`, already being looked at.
void WriteHead(CJsonWriter& w, const CNamespaceView& view, const CNode& node,
               const CMirrorState* locked = nullptr, CControlCursor* cursor = nullptr) {
    w.Open('{');
    w.Key("FULL_PATH");
    w.String(node.address);
    w.Key("DESCRIPTION");
    w.String(node.description);
    w.Key("QV_ROLE");
    w.String(node.role);
    switch (node.kind) {
        case CNode::Kind::Container:
            w.Key("ACCESS");
            w.Int(0);
            if (node.role == "host" && node.shape == "stale") {
                w.Key("QV_STALE");
                w.Bool(true);  // the host does not answer now: what is shown may be out of date
            }
            break;
        case CNode::Kind::Control:
            if (locked != nullptr) {
                if (const CMirrorControl* c = cursor->Find(*locked, node)) {
                    ControlAttributes(w, node, *c);
                }
                break;
            }
            view.mirrors[node.host]->Read([&](const CMirrorState& s) {
                if (const CMirrorControl* c = s.Find(node.dev, node.in, node.controlKind, node.number)) {
                    ControlAttributes(w, node, *c);
                }
                return 0;
            });
            break;
        case CNode::Kind::Learning:
            w.Key("TYPE");
            w.String("i");
            w.Key("VALUE");
            w.Open('[');
            w.Int(view.state.learning ? 1 : 0);
            w.Close(']');
            w.Key("RANGE");
            w.Raw(Constant(kLearningRange));
            w.Key("CLIPMODE");
            w.Raw(Constant(kClipBoth));
            w.Key("ACCESS");
            w.Int(3);
            break;
        case CNode::Kind::Learn:
            w.Key("TYPE");
            w.String("s");
            w.Key("VALUE");
            w.Open('[');
            w.String(view.state.learn);
            w.Close(']');
            w.Key("ACCESS");
            w.Int(1);
            break;
        case CNode::Kind::Midi: {
            json j = json::object();
            midi::NodeAttributes(j, view, node);
            for (const auto& [key, value] : j.items()) {
                w.EscapedKey(key);
                w.Value(value);
            }
            break;
        }
        case CNode::Kind::Snapshot:
            SnapshotAttributes(w, node, view.state);
            break;
    }
}

// A control's children are its value sub-addresses: shown only to a client that asks for them, so that
// every method is a leaf.
bool Shown(const CNode& node, bool subs) {
    return !node.children.empty() && (subs || node.kind != CNode::Kind::Control);
}

void WriteExtra(CJsonWriter& w, const json* extra) {
    if (extra != nullptr) {
        for (const auto& [key, value] : extra->items()) {
            w.EscapedKey(key);
            w.Value(value);
        }
    }
}

void WriteNode(CJsonWriter& w, const CNamespaceView& view, const CNode& node, bool contents, int depth,
               bool subs, const json* extra) {
    WriteHead(w, view, node);
    if (contents && Shown(node, subs)) {
        if (depth == 0) {
            w.Key("QV_CUT");
            w.Unsigned(node.children.size());
        } else {
            w.Key("CONTENTS");
            w.Open('{');
            for (std::uint32_t child : node.children.Ids()) {
                if (const CNode* n = view.space.AtPlace(child)) {
                    w.EscapedKey(Segment(n->address));
                    WriteNode(w, view, *n, true, depth == kAllLevels ? kAllLevels : depth - 1, subs, nullptr);
                }
            }
            w.Close('}');
        }
    }
    WriteExtra(w, extra);
    w.Close('}');
}

}  // namespace

Action ActionOf(const CNode& node) {
    if (node.kind != CNode::Kind::Control || node.sub != Sub::Own) {
        return Action::Value;
    }
    if (node.role == "unload") {
        return Action::Trigger;
    }
    if (node.role == "load") {
        return Action::Choice;
    }
    if (node.role == "position") {
        return Action::None;
    }
    return Action::Value;
}

void WriteNodeJson(std::string& out, const CNamespaceView& view, const CNode& node, bool contents, int depth,
                   bool subs, const json* extra) {
    CJsonWriter w(out);
    w.Attach();
    WriteNode(w, view, node, contents, depth, subs, extra);
    w.Detach();
}

struct CNamespaceStream::CState {
    CState(std::string& out) : writer(out) {}
    // A node whose object is open: its CONTENTS not begun yet, or open with `next` the next child's place
    // and `last` the last child written (to find the place again when the children changed meanwhile).
    struct CFrame {
        std::string address;
        std::uint32_t place = 0xFFFFFFFF;  // where the node was, to find it again without a look-up
        int depth = kAllLevels;
        bool inContents = false;
        std::size_t next = 0;
        std::string last;
    };
    CJsonWriter writer;
    std::vector<CFrame> frames;
    bool started = false, done = false;
};

CNamespaceStream::CNamespaceStream(const CNamespaceView& view, std::string address, int depth, bool subs,
                                   std::optional<nlohmann::ordered_json> extra)
    : m_view(view),
      m_address(std::move(address)),
      m_depth(depth),
      m_subs(subs),
      m_extra(std::move(extra)),
      m_state(std::make_unique<CState>(m_buffer)) {}

CNamespaceStream::~CNamespaceStream() = default;

bool CNamespaceStream::Next(std::string& out, std::size_t bytes) {
    CState& st = *m_state;
    CJsonWriter& w = st.writer;
    m_buffer.clear();
    // Room for the slice and the node that ends it, at once: no growing (and copying) on the way.
    m_buffer.reserve(bytes + (128 << 10));
    w.Attach();
    if (!st.started) {
        st.started = true;
        const CNode* root = m_view.space.Find(m_address);
        if (root == nullptr) {
            st.done = true;  // gone before a byte was written: nothing
        } else {
            WriteHead(w, m_view, *root);
            st.frames.push_back({root->address, 0xFFFFFFFF, m_depth, false, 0, {}});
        }
    }
    while (!st.frames.empty() && w.Size() < bytes) {
        CState::CFrame& f = st.frames.back();
        const bool top = st.frames.size() == 1;
        const CNode* node = m_view.space.AtPlace(f.place);
        if (node == nullptr || node->address != f.address) {
            node = m_view.space.Find(f.address);  // gone since: no more children
        }
        if (!f.inContents) {
            if (node == nullptr || !Shown(*node, m_subs)) {
                // Nothing below it, or what was below is gone.
            } else if (f.depth == 0) {
                w.Key("QV_CUT");
                w.Unsigned(node->children.size());
            } else {
                w.Key("CONTENTS");
                w.Open('{');
                f.inContents = true;
                continue;
            }
            if (top) {
                WriteExtra(w, m_extra ? &*m_extra : nullptr);
            }
            w.Close('}');
            st.frames.pop_back();
            continue;
        }
        const std::size_t count = node != nullptr ? node->children.size() : 0;
        auto childAt = [&](std::size_t k) { return m_view.space.AtPlace(node->children.Ids()[k]); };
        if (node != nullptr && f.next > 0 &&
            (f.next > count || childAt(f.next - 1) == nullptr || childAt(f.next - 1)->address != f.last)) {
            // The children changed since the last slice: on after the last one written, where it is now.
            auto at = std::find(node->children.begin(), node->children.end(), f.last);
            f.next = at == node->children.end()
                         ? std::min(f.next, count)
                         : static_cast<std::size_t>(std::distance(node->children.begin(), at)) + 1;
        }
        if (f.next >= count) {
            w.Close('}');  // CONTENTS
            if (top) {
                WriteExtra(w, m_extra ? &*m_extra : nullptr);
            }
            w.Close('}');
            st.frames.pop_back();
            continue;
        }
        const std::uint32_t place = node->children.Ids()[f.next];
        ++f.next;
        const CNode* n = m_view.space.AtPlace(place);
        if (n == nullptr) {
            continue;
        }
        f.last = n->address;
        const int depth = f.depth == kAllLevels ? kAllLevels : f.depth - 1;
        // Written whole now when there is nothing below it to walk (most nodes) and room in the slice;
        // else its object stays open for the walk.
        auto write = [&](const CNode& c, std::uint32_t at, const CMirrorState* locked,
                         CControlCursor* cursor) {
            w.EscapedKey(Segment(c.address));
            WriteHead(w, m_view, c, locked, cursor);
            const bool shown = Shown(c, m_subs);
            if (w.Size() < bytes && (!shown || depth == 0)) {
                if (shown) {
                    w.Key("QV_CUT");
                    w.Unsigned(c.children.size());
                }
                w.Close('}');
                return true;
            }
            st.frames.push_back({c.address, at, depth, false, 0, {}});  // `f` is no more to be used
            return false;
        };
        if (n->kind != CNode::Kind::Control) {
            write(*n, place, nullptr, nullptr);
            continue;
        }
        // A run of controls of one host, in one look at its mirror (a few, so that the host's replies
        // wait little for it).
        m_view.mirrors[n->host]->Read([&](const CMirrorState& s) {
            CControlCursor cursor;
            const CNode* c = n;
            std::uint32_t at = place;
            for (int run = 0; write(*c, at, &s, &cursor) && run < 63 && w.Size() < bytes && f.next < count;
                 ++run) {
                at = node->children.Ids()[f.next];
                const CNode* x = m_view.space.AtPlace(at);
                if (x == nullptr || x->kind != CNode::Kind::Control || x->host != c->host) {
                    break;
                }
                ++f.next;
                f.last = x->address;
                c = x;
            }
            return 0;
        });
    }
    w.Detach();
    st.done = st.frames.empty();
    out.swap(m_buffer);
    return !st.done;
}

json NodeJson(const CNamespaceView& view, const CNode& node, bool contents, int depth, bool subs) {
    std::string text;
    WriteNodeJson(text, view, node, contents, depth, subs);
    return json::parse(text);
}

std::optional<CValue> NodeValue(const CNamespaceView& view, const CNode& node) {
    switch (node.kind) {
        case CNode::Kind::Container:
            return std::nullopt;
        case CNode::Kind::Learning:
            return CValue{'i', 0, view.state.learning ? 1 : 0, {}};
        case CNode::Kind::Learn:
            return CValue{'s', 0, 0, view.state.learn};
        case CNode::Kind::Midi:
            return midi::NodeValueOf(view, node);
        case CNode::Kind::Snapshot:
            return node.role == "snapshot-current"
                       ? std::optional<CValue>(CValue{'s', 0, 0, view.state.snapshot})
                       : std::nullopt;
        case CNode::Kind::Control:
            break;
    }
    if (ActionOf(node) != Action::Value) {
        return std::nullopt;
    }
    return view.mirrors[node.host]->Read([&](const CMirrorState& s) -> std::optional<CValue> {
        const CMirrorControl* c = s.Find(node.dev, node.in, node.controlKind, node.number);
        return c != nullptr ? ValueOf(*c, node.sub) : std::nullopt;
    });
}

}  // namespace qvbridge
