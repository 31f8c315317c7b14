// What quorvantis-host prints, written in order by one thread of its own. Trace lines and notices come from
// the network library's threads and the host's; when nobody reads the output they are dropped and counted
// rather than making those threads wait. The program's own lines wait a little for room, then are dropped
// too, so that a stop request is still carried out while the output is stuck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class COutputQueue {
  public:
    explicit COutputQueue(std::size_t capacity = 4096);
    ~COutputQueue();
    COutputQueue(const COutputQueue&) = delete;
    COutputQueue& operator=(const COutputQueue&) = delete;

    // Queues `text` for `stream` (stdout or stderr). A droppable text is dropped at once when the queue is
    // full; any other waits up to a second for room first.
    void Put(std::FILE* stream, std::string text, bool droppable);

    // Waits up to `timeout` for everything queued to be written, then stops the writer. False when the
    // output did not take it in time: the writer is then still blocked, and the destructor waits for it, so
    // the caller should leave the process at once (std::_Exit) unless it unblocks the output.
    bool Finish(std::chrono::milliseconds timeout);

    // Texts dropped so far.
    std::uint64_t Dropped() const;

  private:
    struct CEntry {
        std::FILE* stream;
        std::string text;
    };
    void Write();

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<CEntry> m_entries;
    bool m_writing = false;  // the writer holds an entry taken off the queue
    bool m_closing = false;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_droppedReported = 0;
    std::thread m_writer;
};
