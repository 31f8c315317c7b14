// quorvantis-ctl's commands by family, each in its own file: reading the tree (tree, get, find, ls), changing
// it (set, select, next, prev, load, unload) and following its pushes (watch, learn). Each prints to `out` and
// throws CCtlError when it cannot do what was asked.
#pragma once

#include <atomic>
#include <ostream>

#include "options.h"
#include "session.h"

namespace qvctl::cmd {

// read_commands.cpp
int Tree(const COptions& o, CSession& session, std::ostream& out);
int Get(const COptions& o, CSession& session, std::ostream& out);
int Find(const COptions& o, CSession& session, std::ostream& out);
int Ls(const COptions& o, CSession& session, std::ostream& out);

// change_commands.cpp
int Select(const COptions& o, CSession& session, std::ostream& out);
int Set(const COptions& o, CSession& session, std::ostream& out);
// next (+1) and prev (-1)
int Step(const COptions& o, CSession& session, std::ostream& out, int direction);
int Load(const COptions& o, CSession& session, std::ostream& out);
int Unload(const COptions& o, CSession& session, std::ostream& out);

// push_commands.cpp
int Watch(const COptions& o, CSession& session, std::ostream& out, const std::atomic<bool>& stop);
int Learn(const COptions& o, CSession& session, std::ostream& out, const std::atomic<bool>& stop);

}  // namespace qvctl::cmd
