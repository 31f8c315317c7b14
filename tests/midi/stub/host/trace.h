// Stand-in for the trace channel until it lands on main; same declaration.
#pragma once

#include <cstdint>

void TraceMessage(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
