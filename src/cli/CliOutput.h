#pragma once

#include "core/ProgressSink.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace imagrex::cli {

// Text of a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

// A progress bar on stderr, drawn only when stderr is a terminal and the
// user did not ask for quiet; redrawn at most ten times a second.
class TerminalProgress final : public ProgressSink {
public:
    explicit TerminalProgress(bool quiet);
    ~TerminalProgress() override;

    void setRange(std::int64_t low, std::int64_t high) override;
    void setPos(std::int64_t position) override;
    void setStatus(const std::string& text) override;
    // Clears the bar so that following lines start on a clean line.
    void finish();

private:
    void draw(bool force);

    bool m_enabled = false;
    bool m_drawn = false;
    std::int64_t m_low = 0;
    std::int64_t m_high = 0;
    std::int64_t m_pos = 0;
    std::string m_status;
    std::chrono::steady_clock::time_point m_lastDraw{};
};

} // namespace imagrex::cli
