#pragma once
// The one-line-per-group text of a fault: code and place, and with details the access and the registers.

#include "platform/faults.h"

// Answers the description in the calling thread's text buffer, valid until the thread's next call. A null or
// zero-code record gives the empty string; a null context gives no register groups.
const char* DescribeException(const char* name, const platform::FaultRecord* record,
                              const platform::FaultContext* context, bool details);
