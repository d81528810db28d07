#pragma once

#include "core/ProgressSink.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

class QLabel;
class QObject;
class QProgressBar;

namespace imagrex {

// Progress shown straight on a page's progress bar and status line; used on
// the GUI thread only. Ranges wider than a progress bar holds are scaled.
class WidgetProgress final : public ProgressSink {
public:
    WidgetProgress(QProgressBar* bar, QLabel* status) : m_bar(bar), m_status(status) {}
    void setRange(std::int64_t low, std::int64_t high) override;
    void setPos(std::int64_t position) override;
    void setStatus(const std::string& text) override;

private:
    QProgressBar* m_bar;
    QLabel* m_status;
    std::int64_t m_low = 0;
    std::int64_t m_divisor = 1;
};

// Progress reported by a worker thread, delivered to a sink of the GUI
// thread through queued calls on context. Positions and statuses are
// throttled to about ten a second (the latest value wins); ranges always go
// through. The worker calls flush() when it ends, so the last values arrive.
class QueuedProgress final : public ProgressSink {
public:
    QueuedProgress(QObject* context, ProgressSink& target) : m_context(context), m_target(target) {}
    void setRange(std::int64_t low, std::int64_t high) override;
    void setPos(std::int64_t position) override;
    void setStatus(const std::string& text) override;
    void flush();

private:
    void post(bool force);

    QObject* m_context;
    ProgressSink& m_target;
    std::optional<std::int64_t> m_position;
    std::optional<std::string> m_status;
    std::chrono::steady_clock::time_point m_lastPost{};
};

// The one worker thread a page runs at a time. The page's destructor (through
// this one's) waits for it, after the page has asked it to stop; nothing
// else on the GUI thread ever waits for it.
class PageWorker {
public:
    PageWorker() = default;
    ~PageWorker() { join(); }
    PageWorker(const PageWorker&) = delete;
    PageWorker& operator=(const PageWorker&) = delete;

    void start(std::function<void()> work);
    bool running() const { return m_running.load(); }
    void join();

private:
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};

} // namespace imagrex
