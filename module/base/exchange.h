// The exchange block as the module sees it: the process-wide pointer to the block it was last given, and the
// two fields the module writes. Those fields are read by tracing threads while the host's thread writes them,
// so every access here is atomic.
#pragma once

#include <quorvantis/userexit.h>

#include "base/trace_sink.h"

// The block most recently given to UserExitInit; null before that.
ExchangeBlock* CurrentBlock();
void SetCurrentBlock(ExchangeBlock* block);

// The user exit object stored in the block, as the trace sink it is; null for a null block. CTraceSink is
// the user exit's first and only base and holds no data, so the field keeps the object's own address.
CTraceSink* UserExitOf(ExchangeBlock* block);
void SetUserExit(ExchangeBlock* block, CTraceSink* userExit);
void SetDispatch(ExchangeBlock* block, DispatchFn dispatch);
