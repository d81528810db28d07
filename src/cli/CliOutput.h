#pragma once

#include "core/ProgressSink.h"
#include "core/TextFormat.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace imagrex::cli {

// JSON string literals and escaped fields come from the core's text formats.
using imagrex::escapedText;
using imagrex::jsonString;

// One tab-separated row: each field escaped, joined by tabs.
std::string tsvRow(std::initializer_list<std::string_view> fields);

// While it lives, SIGINT and SIGTERM set the flags (the stop requests the
// running operation tests at its checkpoints: a writer's and the reader's it
// writes from) instead of ending the program, so that the operation can end
// its file and say what it did; afterwards they end it again. A second
// interrupt in the program's life ends it at once, by that signal.
class StopOnInterrupt {
public:
    explicit StopOnInterrupt(std::atomic<bool>& flag, std::atomic<bool>* also = nullptr);
    ~StopOnInterrupt();
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
};

// How much a command says on stderr besides its errors.
enum class Verbosity { Quiet, Normal, Verbose };

// Everything a command prints: data rows on stdout, its messages on stderr
// and, when stderr is a terminal and the user did not ask for quiet, a
// progress bar on stderr (redrawn at most ten times a second). The bar is
// cleared before any row or message is printed and drawn again after it, so
// that no line is ever glued to it. With Verbose the status texts of the
// readers and writers are printed too, one per line.
class TerminalProgress final : public ProgressSink {
public:
    explicit TerminalProgress(Verbosity verbosity);
    // For tests: rows and messages go to the given streams; terminal says
    // whether the bar is drawn (when not quiet).
    TerminalProgress(Verbosity verbosity, std::FILE* rows, std::FILE* messages, bool terminal);
    ~TerminalProgress() override;
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    void setRange(std::int64_t low, std::int64_t high) override;
    void setPos(std::int64_t position) override;
    void setStatus(const std::string& text) override;

    // One line of data on stdout (the line break is added).
    void printRow(std::string_view row);
    // "imagrex-cli: " + text on stderr, unless quiet.
    void printMessage(std::string_view text);
    // "imagrex-cli: " + text on stderr, always.
    void printError(std::string_view text);
    // Clears the bar; it stays away until the next progress call.
    void finish();

    Verbosity verbosity() const { return m_verbosity; }
    // True once a row could not be written (a full disk, a closed pipe):
    // the command need not make more.
    bool rowsFailed() const { return m_rowsError != 0; }

private:
    void draw(bool force);
    void clearBar();
    void printLine(std::FILE* stream, std::string_view prefix, std::string_view text);
    // Keeps the errno of the first failed write of rows (and of standard output).
    void noteRowsError(std::FILE* stream);

    Verbosity m_verbosity;
    std::FILE* m_rows;
    std::FILE* m_messages;
    bool m_enabled = false;
    bool m_drawn = false;
    bool m_active = false; // a bar belongs on screen (progress since the last finish)
    std::int64_t m_low = 0;
    std::int64_t m_high = 0;
    std::int64_t m_pos = 0;
    std::string m_status;
    std::chrono::steady_clock::time_point m_lastDraw{};
    int m_rowsError = 0; // errno of the first row that could not be written
};

// Ends a command's use of standard output: flushes it and, when anything
// printed there did not arrive (a full disk, a closed pipe, a closed
// descriptor), says so on stderr. Returns the command's exit status, or
// kSomeFailed in place of a 0 when the output failed.
int finishStandardOutput(int status);

} // namespace imagrex::cli
