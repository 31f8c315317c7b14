#pragma once
// A processor fault as a C++ exception, thrown by value by the fault translator.

#include <cstdint>

#include "platform/faults.h"

class CSEHException {
  public:
    // A null record or context gives an all-zero one. The copy's nested-record link is always null and the
    // stack text always empty, whatever `text` says: nothing of the fault's own memory travels with the
    // exception.
    CSEHException(uint32_t code, const platform::FaultRecord* record, const platform::FaultContext* context,
                  const char* text);
    CSEHException(const CSEHException& other);
    CSEHException& operator=(const CSEHException& other);
    ~CSEHException() = default;

    uint32_t m_code;
    platform::FaultRecord m_record;
    platform::FaultContext m_context;
    char m_stackText[1];
};
