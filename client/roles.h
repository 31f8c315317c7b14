// What a control stands for on the module's published tree (the tempo, a track's bank, a plug-in's program,
// ...), in one table. The module publishes no role as such: every field it sends of a control is fixed by
// its declaration (the profile bits say a caption or the unload selector, nothing more), so a role is known
// by where the control is declared: the depth of its device (0 the engine, 1 a track, 2 a plug-in), the
// place of its input on the device, its kind and the number the module gives that declaration. This is the
// only place on the controller side that knows those numbers.
//
// Threads: constant data and pure functions; any thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readable_path.h"

namespace qvclient {

inline constexpr std::int32_t kAnyNumber = -1;

struct CRoleRow {
    int depth;
    std::size_t input;  // the input's place on its device
    std::int32_t kind;
    std::int32_t number;  // kAnyNumber: every control of that kind there
    qvnaming::Role role;
};

// Role::Control for a control of no row.
qvnaming::Role RoleOf(int depth, std::size_t input, std::int32_t kind, std::int32_t number);

}  // namespace qvclient
