#include "cli/CliOutput.h"

#include <unistd.h>

#include <cstdio>

namespace imagrex::cli {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

TerminalProgress::TerminalProgress(bool quiet) : m_enabled(!quiet && ::isatty(STDERR_FILENO) == 1) {}

TerminalProgress::~TerminalProgress() { finish(); }

void TerminalProgress::setRange(std::int64_t low, std::int64_t high) {
    m_low = low;
    m_high = high;
    m_pos = low;
    draw(true);
}

void TerminalProgress::setPos(std::int64_t position) {
    m_pos = position;
    draw(false);
}

void TerminalProgress::setStatus(const std::string& text) {
    m_status = text;
    draw(false);
}

void TerminalProgress::draw(bool force) {
    if (!m_enabled) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) return;
    m_lastDraw = now;
    constexpr int kWidth = 30;
    double fraction = m_high > m_low ? double(m_pos - m_low) / double(m_high - m_low) : 0.0;
    fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::string status = m_status.size() > 70 ? m_status.substr(0, 70) : m_status;
    std::fprintf(stderr, "\r\033[K[%s] %3d%% %s", bar.c_str(), static_cast<int>(fraction * 100), status.c_str());
    std::fflush(stderr);
    m_drawn = true;
}

void TerminalProgress::finish() {
    if (m_enabled && m_drawn) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    m_drawn = false;
}

} // namespace imagrex::cli
