// Everything the module asked of the host, in the order the requests arrived, from any thread, and every
// notice the host sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_notice.h"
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

// A notice the host sent and what the module answered.
struct CSentNotice {
    CHostNotice notice;
    int64_t result = 0;
    std::thread::id thread;
};

class CTranscript {
  public:
    void Add(CHostCall call);
    void AddNotice(const CSentNotice& notice);
    void Clear();
    // Off: requests and trace lines are no longer kept (a benchmark measures the host without it); the
    // notices still are.
    void SetRecording(bool on) { m_recording.store(on); }
    bool IsRecording() const { return m_recording.load(std::memory_order_relaxed); }

    std::vector<CHostCall> Calls() const;
    // Every call except the Trace requests.
    std::vector<CHostCall> Requests() const;
    // The Trace requests as lines.
    std::vector<CTraceLine> TraceLines() const;
    std::vector<std::string> TraceTexts() const;
    std::vector<CSentNotice> Notices() const;

    static CTraceLine LineOf(const CHostCall& call);

  private:
    mutable std::mutex m_mutex;
    std::vector<CHostCall> m_calls;
    std::vector<CSentNotice> m_notices;
    std::atomic<bool> m_recording{true};
};
