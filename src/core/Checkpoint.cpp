/*
 * Between work items, proceed reads the atomic pause hint without a lock, waits under the mutex
 * only while paused, and reports false once the shared stop flag is set. pause and resume change
 * m_paused under that mutex and mirror it into the hint. Position reports are throttled by the
 * time of the last one sent.
 */
#include "core/Checkpoint.h"

#include "core/ProgressSink.h"

namespace imagrex {

namespace {
constexpr std::chrono::milliseconds kReportEvery{100};
}

bool Checkpoint::proceed() {
    // The acquire load pairs with the release stores in pause and resume, so a loop that is not
    // paused never takes the lock.
    if (m_pauseAsked.load(std::memory_order_acquire)) {
        // A Stop may also come as a plain store to the flag, which wakes no
        // one: the wait looks at the flag again every few milliseconds.
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_paused && !m_stop.load(std::memory_order_relaxed)) m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return !m_stop.load(std::memory_order_relaxed);
}

bool Checkpoint::proceed(std::int64_t position) {
    if (m_progress) {
        auto now = std::chrono::steady_clock::now();
        // m_reported starts false, so the first call always reports; after that a call made 40 ms
        // after the last report sends nothing, and one made 100 ms or more after it goes through.
        if (!m_reported || now - m_lastReport >= kReportEvery) {
            m_progress->setPos(position);
            m_lastReport = now;
            m_reported = true;
        }
    }
    return proceed();
}

void Checkpoint::report(std::int64_t position) {
    if (!m_progress) return;
    m_progress->setPos(position);
    m_lastReport = std::chrono::steady_clock::now();
    m_reported = true;
}

void Checkpoint::requestStop() {
    // notify_all is sent while holding the mutex, so a loop that has just checked m_stop inside
    // its wait cannot miss the wake-up.
    m_stop.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void Checkpoint::pause() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paused = true;
    m_pauseAsked.store(true, std::memory_order_release);
}

void Checkpoint::resume() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paused = false;
    m_pauseAsked.store(false, std::memory_order_release);
    m_changed.notify_all();
}

bool Checkpoint::paused() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paused;
}

} // namespace imagrex
