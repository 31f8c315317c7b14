// quorvantis-ctl snapshot: through the bridge or on its own, and on its own the commands on the snapshot
// files alone (list, delete). Saving and recalling against the host itself is in snapshot_own.cpp.
#include "snapshot_command.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "snapshot_parts.h"
#include "store.h"

namespace qvctl {

namespace snapshot {

namespace {

// Sends each snapshot command down one of two routes, chosen by o.bridge. On its own, a store is
// opened on the snapshot folder: list and delete are answered from that store without a link to
// the host, while save and recall are handed on with it. Errors are thrown, so an exit status is
// returned only by a command that ran to its end.
int OnItsOwn(const COptions& o, std::ostream& out) {
    std::filesystem::path folder =
        o.snapshots.empty() ? qvsnap::DefaultFolder() : qvsnap::PathOf(o.snapshots);
    if (folder.empty()) {
        throw Failed(CCtlError::Kind::Usage, "no snapshot folder: give one with --snapshots DIR");
    }
    qvsnap::CSnapshotStore store(folder);
    const std::string& what = o.args[0];
    if (what == "list") {
        nlohmann::json list = nlohmann::json::array();
        // A file that cannot be read still gets its entry, with the error in place of the details,
        // so it does not hide the others.
        for (const qvsnap::CListed& l : store.List()) {
            if (o.json) {
                list.push_back(l.error.empty() ? nlohmann::json{{"name", l.name},
                                                                {"subtree", l.subtree},
                                                                {"saved", l.saved},
                                                                {"controls", l.controls}}
                                               : nlohmann::json{{"name", l.name}, {"error", l.error}});
            } else if (l.error.empty()) {
                out << l.name << "  " << l.subtree << "  " << l.saved << "  " << l.controls << " controls\n";
            } else {
                out << l.name << "  (cannot be read: " << l.error << ")\n";
            }
        }
        if (o.json) {
            out << nlohmann::json{{"snapshots", list}}.dump() << "\n";
        }
        return 0;
    }
    if (what == "delete") {
        std::string error;
        if (!store.Remove(o.args[1], error)) {
            // The error kind is taken from how the store's message begins, so rewording "no
            // snapshot" there would turn Unknown into Usage.
            throw Failed(error.starts_with("no snapshot") ? CCtlError::Kind::Unknown : CCtlError::Kind::Usage,
                         error);
        }
        out << (o.json ? nlohmann::json{{"name", o.args[1]}, {"deleted", true}}.dump()
                       : "deleted \"" + o.args[1] + "\"")
            << "\n";
        return 0;
    }
    // Whatever is not list, delete or save is recalled, so the action must be a known one by now.
    return what == "save" ? Save(o, store, out) : Recall(o, store, out);
}

}  // namespace

}  // namespace snapshot

int RunSnapshot(const COptions& o, std::ostream& out) {
    return o.bridge ? snapshot::ThroughBridge(o, out) : snapshot::OnItsOwn(o, out);
}

}  // namespace qvctl
