/*
 * Moves work off the GUI thread and brings its results back. PageWorker runs one function at a
 * time on its own std::thread. GuiMailbox queues functions from any thread and runs them through a
 * queued signal on the thread it lives on. QueuedProgress is the worker's ProgressSink: it passes
 * range changes on at once, and merges positions and texts into one posted update per 100 ms.
 * WidgetProgress scales 64-bit positions into a QProgressBar's int range.
 */
#include "app/PageWorker.h"

#include <QLabel>
#include <QProgressBar>

#include <limits>

namespace imagrex {

GuiMailbox::GuiMailbox(QObject* parent) : QObject(parent) {
    // The queued connection makes deliver run in the mailbox's own thread's event loop, even when
    // wake is emitted from a worker.
    connect(this, &GuiMailbox::wake, this, &GuiMailbox::deliver, Qt::QueuedConnection);
}

void GuiMailbox::post(std::function<void()> call) {
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    emit wake();
}

void GuiMailbox::deliver() {
    // Each wake runs whatever has arrived; a later wake may find nothing left.
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard lock(m_mutex);
            if (m_calls.empty()) return;
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        // The call runs outside the lock, so it may post more calls without deadlocking.
        call();
    }
}

void WidgetProgress::setRange(std::int64_t low, std::int64_t high) {
    if (high < low) high = low;
    constexpr std::int64_t kWidest = std::numeric_limits<int>::max() / 2;
    m_low = low;
    // For example, a range of 0 to 3,000,000,000 gives a divisor of 3 and a bar from 0 to
    // 1,000,000,000.
    m_divisor = (high - low) / kWidest + 1;
    if (m_bar) m_bar->setRange(0, static_cast<int>((high - low) / m_divisor));
}

void WidgetProgress::setPos(std::int64_t position) {
    if (!m_bar) return;
    std::int64_t value = position < m_low ? 0 : (position - m_low) / m_divisor;
    m_bar->setValue(static_cast<int>(std::min<std::int64_t>(value, m_bar->maximum())));
}

void WidgetProgress::setStatus(const std::string& text) {
    if (m_status) m_status->setText(QString::fromStdString(text));
}

void WidgetProgress::setDetail(const std::string& text) {
    if (m_detail) m_detail->setText(QString::fromStdString(text));
}

void QueuedProgress::setRange(std::int64_t low, std::int64_t high) {
    ProgressSink* target = &m_target;
    m_mailbox.post([target, low, high] { target->setRange(low, high); });
    // The forced post sends any pending values right after the new range, so they are shown
    // against it.
    post(true);
}

void QueuedProgress::setPos(std::int64_t position) {
    m_position = position;
    post(false);
}

void QueuedProgress::setStatus(const std::string& text) {
    m_status = text;
    post(false);
}

void QueuedProgress::setDetail(const std::string& text) {
    m_detail = text;
    post(false);
}

void QueuedProgress::flush() { post(true); }

void QueuedProgress::post(bool force) {
    constexpr auto kInterval = std::chrono::milliseconds(100);
    auto now = std::chrono::steady_clock::now();
    if (!force && now - m_lastPost < kInterval) return;
    // With nothing pending, no call is posted and the 100 ms timer does not restart.
    if (!m_position && !m_status && !m_detail) return;
    m_lastPost = now;
    ProgressSink* target = &m_target;
    m_mailbox.post([target, position = m_position, status = m_status, detail = m_detail] {
        if (position) target->setPos(*position);
        if (status) target->setStatus(*status);
        if (detail) target->setDetail(*detail);
    });
    m_position.reset();
    m_status.reset();
    m_detail.reset();
}

void PageWorker::start(std::function<void()> work) {
    // A new run first waits for the previous thread to end.
    join();
    m_running = true;
    m_thread = std::thread([this, work = std::move(work)] {
        work();
        m_running = false;
    });
}

void PageWorker::join() {
    if (m_thread.joinable()) m_thread.join();
}

} // namespace imagrex
