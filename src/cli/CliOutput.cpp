/*
 * Routes the command line's output: rows go to one stream, standard output by default, while
 * messages, errors and a progress bar go to another, standard error by default. TerminalProgress
 * erases the bar before each line it prints and, while an operation is active, redraws it below;
 * finish or the destructor erases it. StopOnInterrupt installs SIGINT and SIGTERM handlers for its
 * lifetime that set up to two caller flags, and a second signal ends the program. The first failed
 * write to standard output is kept in g_standardOutputError, so finishStandardOutput can report it
 * and turn kDone into kSomeFailed.
 */
#include "cli/CliOutput.h"

#include "cli/CliArguments.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace imagrex::cli {

namespace {
// A carriage return back to the line's start followed by the ANSI erase-to-end-of-line sequence,
// which wipes the old bar.
constexpr std::string_view kClearLine = "\r\033[K";
constexpr std::string_view kProgramPrefix = "imagrex-cli: ";
// The most bytes of the status that draw shows after the bar; a longer status is cut.
constexpr std::size_t kBarStatusBytes = 70;

// The errno of the first write to standard output that failed.
int g_standardOutputError = 0;

// Atomic slots let the signal handler read pointers stored by another thread without a lock; a
// null slot is skipped.
std::atomic<std::atomic<bool>*> g_stopFlags[2] = {nullptr, nullptr};
std::atomic<bool> g_interrupted{false};

extern "C" void onInterrupt(int signalNumber) {
    // exchange returns the earlier value, so the first signal only sets the flags and the second
    // restores the default action and raises the signal again.
    if (g_interrupted.exchange(true)) {
        // The user asked twice: the program ends now, as the signal ends it.
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber);
        return;
    }
    // A relaxed store is enough: the loops only have to see the flag at some later check.
    for (auto& slot : g_stopFlags)
        if (std::atomic<bool>* flag = slot.load()) flag->store(true, std::memory_order_relaxed);
}

void handleInterrupts(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Reads and writes in progress go on after the handler: the loops see the flag.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

std::string tsvRow(std::initializer_list<std::string_view> fields) {
    std::string row;
    bool first = true;
    for (std::string_view field : fields) {
        if (!first) row += '\t';
        first = false;
        row += escapedText(field);
    }
    return row;
}

// The slots are filled before the handler is installed, so a signal that arrives at once already
// finds the flags; being global, they replace those of any earlier instance.
StopOnInterrupt::StopOnInterrupt(std::atomic<bool>& flag, std::atomic<bool>* also) {
    g_stopFlags[0].store(&flag);
    g_stopFlags[1].store(also);
    handleInterrupts(onInterrupt);
}

// The default action is restored first, then the slots are emptied.
StopOnInterrupt::~StopOnInterrupt() {
    handleInterrupts(SIG_DFL);
    g_stopFlags[0].store(nullptr);
    g_stopFlags[1].store(nullptr);
}

TerminalProgress::TerminalProgress(Verbosity verbosity)
    : TerminalProgress(verbosity, stdout, stderr, ::isatty(STDERR_FILENO) == 1) {}

TerminalProgress::TerminalProgress(Verbosity verbosity, std::FILE* rows, std::FILE* messages, bool terminal)
    : m_verbosity(verbosity), m_rows(rows), m_messages(messages), m_enabled(terminal && verbosity != Verbosity::Quiet) {}

TerminalProgress::~TerminalProgress() {
    finish();
    // errno is cleared so that noteRowsError does not report an older error as this flush's.
    errno = 0;
    std::fflush(m_rows);
    noteRowsError(m_rows);
}

void TerminalProgress::noteRowsError(std::FILE* stream) {
    // Only the rows stream with its error flag set is recorded, and only its first error; later
    // ones keep the first errno.
    if (stream != m_rows || m_rowsError != 0 || !std::ferror(stream)) return;
    m_rowsError = errno != 0 ? errno : EIO;
    if (stream == stdout && g_standardOutputError == 0) g_standardOutputError = m_rowsError;
}

void TerminalProgress::setRange(std::int64_t low, std::int64_t high) {
    m_active = true;
    m_low = low;
    m_high = high;
    m_pos = low;
    // A new range is drawn at once, bypassing the throttle that setPos is subject to.
    draw(true);
}

void TerminalProgress::setPos(std::int64_t position) {
    m_active = true;
    m_pos = position;
    draw(false);
}

void TerminalProgress::setStatus(const std::string& text) {
    m_active = true;
    m_status = escapedText(text);
    // In verbose mode each status is also kept as its own line on the messages stream.
    if (m_verbosity == Verbosity::Verbose) printLine(m_messages, {}, m_status);
    draw(false);
}

void TerminalProgress::printRow(std::string_view row) { printLine(m_rows, {}, row); }

void TerminalProgress::printMessage(std::string_view text) {
    // Quiet mode drops messages but not errors, which printError always prints.
    if (m_verbosity != Verbosity::Quiet) printLine(m_messages, kProgramPrefix, text);
}

void TerminalProgress::printError(std::string_view text) { printLine(m_messages, kProgramPrefix, text); }

void TerminalProgress::printLine(std::FILE* stream, std::string_view prefix, std::string_view text) {
    clearBar();
    errno = 0;
    // An empty view may hold no pointer at all: fwrite is only given real bytes.
    if (!prefix.empty()) std::fwrite(prefix.data(), 1, prefix.size(), stream);
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    // While an operation runs, its rows appear the moment they are found and
    // reach the terminal before the bar is drawn again below them.
    if (m_active || m_enabled) std::fflush(stream);
    noteRowsError(stream);
    // The redraw is forced, because clearBar has just erased the bar and the throttle would
    // otherwise delay it.
    if (m_active) draw(true);
}

void TerminalProgress::clearBar() {
    if (!m_drawn) return;
    std::fwrite(kClearLine.data(), 1, kClearLine.size(), m_messages);
    std::fflush(m_messages);
    m_drawn = false;
}

void TerminalProgress::draw(bool force) {
    if (!m_enabled) return;
    auto now = std::chrono::steady_clock::now();
    // A draw that is not forced is skipped within 100 ms of the last one, unless no bar is on
    // screen.
    if (!force && m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) return;
    m_lastDraw = now;
    constexpr int kWidth = 30;
    // For low 0, high 200 and pos 50 the fraction is 0.25: 7 of the 30 cells fill and 25% shows;
    // an empty or inverted range gives 0, and values outside 0 to 1 are clamped.
    double fraction = m_high > m_low ? double(m_pos - m_low) / double(m_high - m_low) : 0.0;
    fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    // Cut a long status at a character boundary.
    std::size_t cut = std::min(m_status.size(), kBarStatusBytes);
    while (cut > 0 && cut < m_status.size() && (static_cast<unsigned char>(m_status[cut]) & 0xC0) == 0x80) --cut;
    std::fprintf(m_messages, "%s[%s] %3d%% %.*s", std::string(kClearLine).c_str(), bar.c_str(),
                 static_cast<int>(fraction * 100), static_cast<int>(cut), m_status.c_str());
    std::fflush(m_messages);
    m_drawn = true;
}

int finishStandardOutput(int status) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return status;
    // The first error recorded on standard output is preferred, then errno from this flush, then
    // EIO.
    int error = g_standardOutputError != 0 ? g_standardOutputError : errno != 0 ? errno : EIO;
    std::string text = std::string(kProgramPrefix) + "cannot write to standard output: " + std::strerror(error) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    // A failed write turns success into kSomeFailed; any other status is returned unchanged.
    return status == kDone ? kSomeFailed : status;
}

void TerminalProgress::finish() {
    // Once inactive, printLine stops redrawing the bar and flushes only when the bar is enabled.
    clearBar();
    m_active = false;
}

} // namespace imagrex::cli
