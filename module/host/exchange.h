// The exchange block as the module sees it: the process-wide pointer to the block it was last given, and the
// two fields the module writes. Those fields are read by tracing threads while the host's thread writes them,
// so every access here is atomic.
#pragma once

#include <quorvantis/userexit.h>

class CUserExit;

// The block most recently given to UserExitInit; null before that.
ExchangeBlock* CurrentBlock();
void SetCurrentBlock(ExchangeBlock* block);

// The user exit object stored in the block; null for a null block.
CUserExit* UserExitOf(ExchangeBlock* block);
void SetUserExit(ExchangeBlock* block, CUserExit* userExit);
void SetDispatch(ExchangeBlock* block, DispatchFn dispatch);
