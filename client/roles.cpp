#include "roles.h"

#include <iterator>

#include "remote_tree.h"

namespace qvclient {

namespace {

using R = qvnaming::Role;

// Each kind's declarations are numbered from 0xFFFD down, in the order the module declares them.
constexpr std::int32_t kFirst = 0xFFFD;
constexpr std::int32_t kSecond = 0xFFFC;

constexpr CRoleRow kRoles[] = {
    {0, 0, kModifier, kFirst, R::Tempo},          // the engine's BPM
    {1, 0, kModifier, kFirst, R::Bank},           // a track's
    {1, 0, kModifier, kSecond, R::Position},      // where a plug-in loads
    {1, 0, kSelector, kFirst, R::Performance},    //
    {1, 0, kSelector, kSecond, R::Load},          // the plug-in to load
    {2, 0, kSelector, kFirst, R::Program},        // a plug-in's
    {2, 0, kSelector, kSecond, R::Unload},        //
    {2, 1, kModifier, kAnyNumber, R::Parameter},  // the plug-in's parameter input
};

}  // namespace

qvnaming::Role RoleOf(int depth, std::size_t input, std::int32_t kind, std::int32_t number) {
    for (const CRoleRow& row : kRoles) {
        if (row.depth == depth && row.input == input && row.kind == kind &&
            (row.number == kAnyNumber || row.number == number)) {
            return row.role;
        }
    }
    return R::Control;
}

}  // namespace qvclient
