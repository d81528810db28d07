#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace imagrex {

class ProgressSink;

// Where a long loop looks up from its work, between items (records, clusters,
// chunks, files): it learns whether it must stop, waits there while its
// operation is paused, and passes its position on to the progress sink at
// most ten times a second. The stop flag is the operation's own
// (`stopRequested`), so a page's Stop reaches the loop without a lock; pause
// and resume come from another thread (the page), never from the loop.
class Checkpoint {
public:
    explicit Checkpoint(std::atomic<bool>& stopFlag, ProgressSink* progress = nullptr)
        : m_stop(stopFlag), m_progress(progress) {}
    Checkpoint(const Checkpoint&) = delete;
    Checkpoint& operator=(const Checkpoint&) = delete;

    // False when the loop must end now; waits first while paused.
    bool proceed();
    // The same, and reports the position (throttled; a changed range or the
    // first call goes through at once).
    bool proceed(std::int64_t position);
    // Sends the position now (the end of a phase).
    void report(std::int64_t position);

    bool stopRequested() const { return m_stop.load(std::memory_order_relaxed); }
    void requestStop();
    void clearStop() { m_stop.store(false, std::memory_order_relaxed); }
    std::atomic<bool>& stopFlag() { return m_stop; }

    // Holds the loop at its next checkpoint until resume(); a stop request
    // ends the wait.
    void pause();
    void resume();
    bool paused() const;

    void setProgress(ProgressSink* progress) { m_progress = progress; }

private:
    std::atomic<bool>& m_stop;
    ProgressSink* m_progress;
    std::atomic<bool> m_pauseAsked{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_paused = false;
    bool m_reported = false;
    std::chrono::steady_clock::time_point m_lastReport{};
};

} // namespace imagrex
