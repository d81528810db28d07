#pragma once

#include <cstdint>
#include <string>

namespace imagrex {

// Where a long operation reports its phase, position and status line. The GUI
// forwards the calls to its progress bar and status label; the command line
// draws a bar on a terminal; tests record them.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void setRange(std::int64_t low, std::int64_t high) = 0;
    virtual void setPos(std::int64_t position) = 0;
    virtual void setStatus(const std::string& text) = 0;
    // A second line beside the status, for the item being worked on (the
    // size of the file being written); "" clears it. Sinks without one drop it.
    virtual void setDetail(const std::string& text) { (void)text; }
};

// A sink that drops everything, for callers that want no progress.
class NullProgress final : public ProgressSink {
public:
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override {}
    void setStatus(const std::string&) override {}
};

} // namespace imagrex
