/*
 * Passes lines from many threads to one writer thread through a bounded queue, so a slow stream
 * blocks the writer rather than the callers. One mutex guards the entries, flags and counters, and
 * one condition variable signals every change: an entry added, room made, a write completed or
 * closing. Closing does not discard what is queued; the writer returns only once the queue is
 * empty.
 */
#include "output_queue.h"

using namespace std::chrono_literals;

COutputQueue::COutputQueue(std::size_t capacity) : m_capacity(capacity), m_writer([this] { Write(); }) {}

COutputQueue::~COutputQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        m_changed.notify_all();
    }
    // After a Finish that returned true the thread is already joined, and joining it again would
    // throw.
    if (m_writer.joinable()) {
        m_writer.join();
    }
}

void COutputQueue::Put(std::FILE* stream, std::string text, bool droppable) {
    std::unique_lock lock(m_mutex);
    if (m_closing) {
        lock.unlock();
        std::fputs(text.c_str(), stream);  // after Finish: the writer is gone, this thread writes itself
        std::fflush(stream);
        return;
    }
    // A droppable text short-circuits past the wait; the wait itself releases the mutex, so the
    // writer can make room.
    if (m_entries.size() >= m_capacity &&
        (droppable || !m_changed.wait_for(lock, 1s, [this] { return m_entries.size() < m_capacity; }))) {
        ++m_dropped;
        return;
    }
    m_entries.push_back({stream, std::move(text)});
    m_changed.notify_all();
}

void COutputQueue::Write() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_entries.empty() || m_closing; });
        if (m_entries.empty()) {
            return;  // closing, and all is written
        }
        CEntry entry = std::move(m_entries.front());
        m_entries.pop_front();
        // Set before unlocking, so that Finish does not take an empty queue for finished output
        // while this entry is still being printed.
        m_writing = true;
        // Only the drops since the last notice: with 7 dropped and 4 reported, the notice says 3.
        const std::uint64_t dropped = m_dropped - m_droppedReported;
        m_droppedReported = m_dropped;
        m_changed.notify_all();  // room for a waiting Put
        lock.unlock();
        if (dropped > 0) {
            std::fprintf(stdout, "host: %llu lines of output dropped (the output was not read in time)\n",
                         static_cast<unsigned long long>(dropped));
            std::fflush(stdout);
        }
        std::fputs(entry.text.c_str(), entry.stream);
        std::fflush(entry.stream);
        lock.lock();
        m_writing = false;
        m_changed.notify_all();
    }
}

bool COutputQueue::Finish(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const bool drained =
        m_changed.wait_for(lock, timeout, [this] { return m_entries.empty() && !m_writing; });
    m_closing = true;
    m_changed.notify_all();
    lock.unlock();
    if (!drained) {
        return false;
    }
    m_writer.join();
    if (m_dropped > m_droppedReported) {
        std::fprintf(stdout, "host: %llu lines of output dropped (the output was not read in time)\n",
                     static_cast<unsigned long long>(m_dropped - m_droppedReported));
        std::fflush(stdout);
    }
    return true;
}

std::uint64_t COutputQueue::Dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}
