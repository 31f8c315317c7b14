// quorvantis-ctl snapshot save and recall on its own: the host's controls under a subtree saved to a file, and
// a file's values sent back stage by stage (banks, performances, programs, then the rest), each only where it
// differs. Making the chains the snapshot's is in snapshot_chains.cpp.
#include <chrono>
#include <optional>
#include <thread>

#include "chai/wire/encoder.h"
#include "chai/wire/protocol.h"
#include "readable.h"
#include "snapshot_parts.h"

namespace qvctl::snapshot {

using CPNS::Osc::Encode;
using CPNS::Osc::Entry;
using CPNS::Osc::MessageId;

// Saves the host's values to a snapshot file and brings them back. Save reads the tree once,
// gathers what lies under the subtree and writes the file last, so an earlier failure leaves the
// file alone. Recall works in a loop: it reads the tree, sends what differs and reads again,
// keeping a state for each saved control. Wanted and Equal decide both what is sent and what the
// final report counts as restored, so the two judge alike.
int Save(const COptions& o, const qvsnap::CSnapshotStore& store, std::ostream& out) {
    qvsnap::CSnapshot s;
    s.name = o.args[1];
    // Checked before connecting, so a bad name costs no read of the host.
    if (std::string why = qvsnap::CheckName(s.name); !why.empty()) {
        throw Failed(CCtlError::Kind::Usage, why);
    }
    s.subtree = o.args.size() > 2 ? o.args[2] : "/";
    // Under looks for a slash right after the subtree, so "/Keys/" must become "/Keys" or nothing
    // below it would match. The size check keeps "/" whole.
    if (s.subtree.size() > 1 && s.subtree.back() == '/') {
        s.subtree.pop_back();
    }
    auto link = Connect(o);
    CReadTree tree = ReadTree(*link, o);
    for (const auto& [address, title] : tree.plugIns) {
        if (Under(address, s.subtree)) {
            qvsnap::CSavedPlugIn p;
            p.path = address;
            p.title = title;
            s.plugIns.push_back(std::move(p));
        }
    }
    for (const auto& [address, p] : tree.controls) {
        if (!Under(address, s.subtree) || !qvsnap::SavedRole(p.role) || !p.control->hasValue) {
            continue;
        }
        qvsnap::CSavedControl c;
        c.path = address;
        c.role = p.role;
        c.raw = p.control->raw;
        if (p.kind == kModifier) {
            c.kind = qvsnap::Kind::Modifier;
            c.text = p.control->Display();
        } else if (p.kind == kSelector) {
            // A selector keeps its item's number and text, so that a recall can find the item by
            // text once the numbers have moved.
            c.kind = qvsnap::Kind::Selector;
            c.text = ItemTextOf(*p.control, c.raw);
        } else {
            c.kind = qvsnap::Kind::Text;
            // A text control is compared and sent by its text alone, so raw carries nothing here.
            c.raw = 0;
            c.text = p.control->text.value_or("");
        }
        s.controls.push_back(std::move(c));
    }
    // Stops before the file is written, so an empty result cannot replace an earlier snapshot of
    // this name.
    if (s.controls.empty()) {
        throw Failed(CCtlError::Kind::Unknown, "nothing to save under " + s.subtree);
    }
    CReadableTree readable(tree.tree);
    for (const CDevice& d : tree.tree.devices) {
        for (qvsnap::CSavedPlugIn& p : s.plugIns) {
            if (readable.OfDevice(d.dev) == p.path) {
                p.device = d.name;
                // The low byte counts from one and the position from zero: a low byte of 3 gives
                // position 2.
                p.position = (d.sub & 0xFF) - 1;  // the module numbers a plug-in's device by its place
            }
        }
    }
    s.saved = qvsnap::UtcNow();
    std::string error;
    // On its own quorvantis-ctl sees no loads: the items a file of this name knew (written by hand, or by the
    // bridge) stay with the plug-ins that still stand as they stood.
    if (std::vector<qvsnap::CSavedPlugIn> before; store.LoadPlugIns(s.name, before, error)) {
        qvsnap::CarryLoadItems(s, before);
    }
    // Failing to read an earlier file does not fail the save, so its message is dropped before
    // error is used again.
    error.clear();
    if (!store.Save(s, error)) {
        throw Failed(CCtlError::Kind::HostError, error);
    }
    if (o.json) {
        out << nlohmann::json{{"name", s.name}, {"subtree", s.subtree}, {"controls", s.controls.size()}}
                   .dump()
            << "\n";
    } else {
        out << "saved \"" << s.name << "\": " << s.controls.size() << " controls\n";
    }
    return 0;
}

namespace {

// The value a saved control asks of the control as it is now; nothing when it cannot be reached.
std::optional<std::int32_t> Wanted(const qvsnap::CSavedControl& saved, const CPlaced& now) {
    std::int32_t kind = saved.kind == qvsnap::Kind::Modifier   ? kModifier
                        : saved.kind == qvsnap::Kind::Selector ? kSelector
                                                               : kText;
    // A control of another kind now stands at this address, and the saved value would mean nothing
    // to it.
    if (now.kind != kind) {
        return std::nullopt;
    }
    // The saved number holds for anything but a selector, for a selector saved without text, and
    // where the item of that number still has the saved text.
    if (kind != kSelector || saved.text.empty() || ItemTextOf(*now.control, saved.raw) == saved.text) {
        return saved.raw;
    }
    // The item has moved, so its text decides. Saved as 5 "Strings", with "Brass" now at 5 and
    // "Strings" at 7, it yields 7. The first match wins, and without one the control counts as not
    // reached.
    for (const CItem& i : now.control->ItemList()) {
        if (i.text && *i.text == saved.text) {
            return i.item;
        }
    }
    return std::nullopt;
}

// Compares with want rather than the saved number, because Wanted may have found a selector's item
// under another one. A control whose value was not read counts as different, so it gets sent.
bool Equal(const qvsnap::CSavedControl& saved, const CPlaced& now, std::int32_t want) {
    if (!now.control->hasValue) {
        return false;
    }
    return saved.kind == qvsnap::Kind::Text ? now.control->text.value_or("") == saved.text
                                            : now.control->raw == want;
}

}  // namespace

int Recall(const COptions& o, const qvsnap::CSnapshotStore& store, std::ostream& out) {
    // Refused before the file is loaded or the host is touched.
    if (o.fade > 0) {
        throw Failed(CCtlError::Kind::Usage, "a fade takes the bridge (--bridge ADDRESS:PORT)");
    }
    qvsnap::CSnapshot s;
    std::string error;
    if (!store.Load(o.args[1], s, error)) {
        throw Failed(error.starts_with("no snapshot") ? CCtlError::Kind::Unknown : CCtlError::Kind::HostError,
                     error);
    }
    auto link = Connect(o);
    // Skipped means the control already matched when first looked at, and Missing that it could
    // not be reached; neither is looked at again. Sent stays Sent once the value matches, which is
    // how the report tells restored controls from those already so.
    enum class State { Waiting, Sent, Skipped, Missing };
    std::vector<State> state(s.controls.size(), State::Waiting);
    std::vector<std::string> gone;
    constexpr int kRounds = 5;
    CReadTree tree;
    CChains chains;
    // The order matters: an earlier stage can change the chains and values that a later one sets,
    // so each stage finishes its rounds before the next one begins.
    for (int stage = 0; stage < 4; ++stage) {
        if (stage == 2 && o.withPlugIns) {
            // After the banks and performances (which change the chains), before the programs.
            chains = MakeChains(*link, o, s);
        }
        // A negative stage marks a control outside the three selector stages; it goes into the
        // last one, 3.
        auto inStage = [&](const qvsnap::CSavedControl& c) {
            int st = qvsnap::SelectorStage(c.role);
            return (st < 0 ? 3 : st) == stage;
        };
        // Each round sends again only what still differs, which makes up for a lost message or a
        // value the host has since changed. The wait grows with the round: 300, 600, 900 ms and so
        // on in the first three stages, 100, 200, 300 ms in the last.
        for (int round = 0; round < kRounds; ++round) {
            // Device numbers and control pointers are taken from this fresh read and not kept from
            // one round to the next, since the chains may have been rebuilt.
            tree = ReadTree(*link, o);
            bool sent = false;
            for (std::size_t k = 0; k < s.controls.size(); ++k) {
                const qvsnap::CSavedControl& c = s.controls[k];
                if (!inStage(c) || state[k] == State::Missing || state[k] == State::Skipped) {
                    continue;
                }
                // Under a plug-in of the snapshot: only while that plug-in stands there.
                bool reachable = true;
                for (const qvsnap::CSavedPlugIn& p : s.plugIns) {
                    if (c.path.starts_with(p.path + "/")) {
                        auto at = tree.plugIns.find(p.path);
                        // The title must match too: another plug-in at the same path must not
                        // receive these values.
                        reachable = at != tree.plugIns.end() && at->second == p.title;
                    }
                }
                auto at = tree.controls.find(c.path);
                std::optional<std::int32_t> want =
                    reachable && at != tree.controls.end() ? Wanted(c, at->second) : std::nullopt;
                // This is final, even for a control sent in an earlier round.
                if (!want) {
                    state[k] = State::Missing;
                    continue;
                }
                if (Equal(c, at->second, *want)) {
                    if (state[k] == State::Waiting) {
                        state[k] = State::Skipped;
                    }
                    continue;
                }
                const CPlaced& p = at->second;
                if (p.kind == kModifier) {
                    link->Send(Encode(Entry(MessageId::Modifier), {p.dev, p.in, p.number, 0, *want, 0}));
                } else if (p.kind == kSelector) {
                    link->Send(Encode(Entry(MessageId::Selector), {p.dev, p.in, p.number, 0, *want}));
                } else {
                    link->Send(CPNS::Osc::COscWriter(Entry(MessageId::Text).address)
                                   .Int(p.dev)
                                   .Int(p.in)
                                   .Int(p.number)
                                   .Int(0)
                                   .String(c.text)
                                   .Finish());
                }
                state[k] = State::Sent;
                sent = true;
            }
            // Everything in the stage now matches or has been given up. A stage without controls
            // ends here too, after one read.
            if (!sent) {
                break;
            }
            // The host echoes within its merge window; a chain that a performance rebuilt takes longer.
            std::this_thread::sleep_for(std::chrono::milliseconds(stage < 3 ? 300 : 100) * (round + 1));
        }
    }
    std::size_t restored = 0, skipped = 0, unreached = 0;
    nlohmann::json missing = nlohmann::json::array();
    for (std::size_t k = 0; k < s.controls.size(); ++k) {
        const qvsnap::CSavedControl& c = s.controls[k];
        auto at = tree.controls.find(c.path);
        // Worked out again on the last tree read, where a selector's item may have another number.
        // A control that was sent but no longer matches, perhaps because a later stage changed it,
        // counts as not reached.
        std::optional<std::int32_t> want = at != tree.controls.end() ? Wanted(c, at->second) : std::nullopt;
        if (state[k] == State::Skipped) {
            ++skipped;
        } else if (state[k] == State::Sent && want && Equal(c, at->second, *want)) {
            ++restored;
        } else {
            ++unreached;
            missing.push_back(c.path);
        }
    }
    if (o.json) {
        nlohmann::json report{{"name", s.name},
                              {"restored", restored},
                              {"skipped", skipped},
                              {"unreached", unreached},
                              {"missing", missing}};
        if (o.withPlugIns) {
            chains.AddTo(report);
        }
        out << report.dump() << "\n";
    } else {
        out << "recalled \"" << s.name << "\": " << restored << " restored, " << skipped << " already so, "
            << unreached << " not reached\n";
        for (const auto& m : missing) {
            out << "  not reached: " << m.get<std::string>() << "\n";
        }
        // Without plug-ins asked for, chains is still empty and this prints nothing.
        chains.Print(out);
    }
    // The status is 1 if even one control was not reached or one chain step failed, though the
    // rest was recalled and reported.
    return unreached > 0 || !chains.couldNot.empty() ? 1 : 0;
}

}  // namespace qvctl::snapshot
