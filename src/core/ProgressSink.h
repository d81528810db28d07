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
};

// A sink that drops everything, for callers that want no progress.
class NullProgress final : public ProgressSink {
public:
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override {}
    void setStatus(const std::string&) override {}
};

} // namespace imagrex
