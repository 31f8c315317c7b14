/*
 * Dispatches a parsed command in two stages: those that need no session here are answered first,
 * the rest share one session built from the options and return their handler's exit code.
 */
#include "commands.h"

#include "command_families.h"
#include "snapshot_command.h"

namespace qvctl {

int RunCommand(const COptions& o, std::ostream& out, const std::atomic<bool>& stop) {
    switch (o.command) {
        case Command::None:
            // With no command the usage text itself becomes the error message, so it reaches the
            // caller as an exception and not through `out`.
            throw CCtlError{CCtlError::Kind::Usage, Usage()};
        case Command::Help:
            out << Manual();
            return 0;
        case Command::Version:
            out << Version();
            return 0;
        case Command::Completion:
            out << BashCompletion();
            return 0;
        case Command::Snapshot:
            return RunSnapshot(o, out);
        default:
            break;
    }
    // Built after the first switch so that help, version and completion never depend on a session.
    cmd::CSession session(o);
    switch (o.command) {
        case Command::Ls:
            return cmd::Ls(o, session, out);
        case Command::Find:
            return cmd::Find(o, session, out);
        case Command::Next:
            // The sign is the search direction: from selector item 3, +1 tries 4, 5 and so on,
            // skipping items without text.
            return cmd::Step(o, session, out, 1);
        case Command::Prev:
            return cmd::Step(o, session, out, -1);
        case Command::Load:
            return cmd::Load(o, session, out);
        case Command::Unload:
            return cmd::Unload(o, session, out);
        case Command::Tree:
            return cmd::Tree(o, session, out);
        case Command::Get:
            return cmd::Get(o, session, out);
        case Command::Set:
            return cmd::Set(o, session, out);
        case Command::Select:
            return cmd::Select(o, session, out);
        case Command::Watch:
            return cmd::Watch(o, session, out, stop);
        case Command::Learn:
            return cmd::Learn(o, session, out, stop);
        default:
            break;
    }
    // Reached only by a command with no case in either switch.
    return 0;
}

}  // namespace qvctl
