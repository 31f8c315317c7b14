// The failures that tests arrange (chai/testing.h), consulted by every creation.
#pragma once

#include "chai/testing.h"

namespace chai {

bool ShouldFail(CPNS::Testing::Fault fault);

}  // namespace chai
