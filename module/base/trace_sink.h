// What the exchange block carries, as the ground floor sees it: the object that hands trace records to the
// host. The user exit is that object; nothing below the host layer knows more of it.
#pragma once

#include <cstdint>

#include <quorvantis/userexit.h>

class CTraceSink {
  public:
    CTraceSink() = default;
    CTraceSink(const CTraceSink&) = delete;
    CTraceSink& operator=(const CTraceSink&) = delete;

    // Sends one trace record to the host. Any thread, no lock.
    virtual int64_t Trace(TraceRecord* record, uint32_t flags = 0) = 0;

  protected:
    virtual ~CTraceSink() = default;
};
