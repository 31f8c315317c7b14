// Everything the module asked of the host, in the order the requests arrived, from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_records.h"

struct CHostCall {
    uint32_t opcode = 0;  // the whole opcode word, flags included
    int64_t a = 0;
    RecordCopy record;  // the record's fields as the module sent them
    std::thread::id thread;

    uint32_t Number() const { return opcode & OpcodeNumberMask; }
};

struct CTraceLine {
    uint32_t mask = 0;
    std::string text;
    std::thread::id thread;
};

class CTranscript {
  public:
    void Add(CHostCall call);
    void Clear();

    std::vector<CHostCall> Calls() const;
    // Every call except the Trace requests.
    std::vector<CHostCall> Requests() const;
    // The Trace requests as lines.
    std::vector<CTraceLine> TraceLines() const;
    std::vector<std::string> TraceTexts() const;

    static CTraceLine LineOf(const CHostCall& call);

  private:
    mutable std::mutex m_mutex;
    std::vector<CHostCall> m_calls;
};
