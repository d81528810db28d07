#pragma once

#include "core/ProgressSink.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class QLabel;
class QProgressBar;

namespace imagrex {

// Calls a worker hands to the GUI thread, run there one after the other in
// the order they were posted. The calls and everything they carry pass
// through a queue under a std::mutex; Qt's event queue only wakes the GUI
// thread. So the handover is made by a lock every tool sees (the thread
// sanitizer does not see inside Qt's own). A page owns one as its child:
// calls still waiting when the page goes are dropped, never run.
class GuiMailbox final : public QObject {
    Q_OBJECT
public:
    explicit GuiMailbox(QObject* parent);
    // From any thread.
    void post(std::function<void()> call);

signals:
    void wake();

private:
    void deliver();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_calls;
};

// Progress shown straight on a page's progress bar and status line; used on
// the GUI thread only. Ranges wider than a progress bar holds are scaled.
class WidgetProgress final : public ProgressSink {
public:
    WidgetProgress(QProgressBar* bar, QLabel* status, QLabel* detail = nullptr)
        : m_bar(bar), m_status(status), m_detail(detail) {}
    void setRange(std::int64_t low, std::int64_t high) override;
    void setPos(std::int64_t position) override;
    void setStatus(const std::string& text) override;
    void setDetail(const std::string& text) override;

private:
    QProgressBar* m_bar;
    QLabel* m_status;
    QLabel* m_detail;
    std::int64_t m_low = 0;
    std::int64_t m_divisor = 1;
};

// Progress reported by a worker thread, delivered to a sink of the GUI
// thread through the page's mailbox. Positions and statuses are throttled to
// about ten a second (the latest value wins); ranges always go through. The
// worker calls flush() when it ends, so the last values arrive.
class QueuedProgress final : public ProgressSink {
public:
    QueuedProgress(GuiMailbox& mailbox, ProgressSink& target) : m_mailbox(mailbox), m_target(target) {}
    void setRange(std::int64_t low, std::int64_t high) override;
    void setPos(std::int64_t position) override;
    void setStatus(const std::string& text) override;
    void setDetail(const std::string& text) override;
    void flush();

private:
    void post(bool force);

    GuiMailbox& m_mailbox;
    ProgressSink& m_target;
    std::optional<std::int64_t> m_position;
    std::optional<std::string> m_status;
    std::optional<std::string> m_detail;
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
