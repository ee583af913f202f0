#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kt_tool {

namespace {

// Work shorter than this shows no bar.
constexpr auto BAR_DELAY = std::chrono::seconds(1);
constexpr auto BAR_REDRAW = std::chrono::milliseconds(100);
constexpr int WIDTH = 30;

}  // namespace

progress_bar::progress_bar(bool enabled) : enabled_(enabled), start_(clock::now()) {}

void progress_bar::draw(double fraction, const std::string &label) {
    const auto now = clock::now();
    if (!enabled_ || now - start_ < BAR_DELAY || now - drawn_at_ < BAR_REDRAW) return;
    drawn_at_ = now;
    const int percent = static_cast<int>(100.0 * std::clamp(fraction, 0.0, 1.0));
    const int filled = percent * WIDTH / 100;
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string.
    std::string line = "[";
    line.append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(WIDTH - filled), ' ').append("] ");
    // The time shows that a long step without progress reports is still running.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    char pct[48];
    snprintf(pct, sizeof pct, "%3d%%  %lld:%02lld  ", percent, static_cast<long long>(elapsed / 60),
             static_cast<long long>(elapsed % 60));
    line.append(pct).append(label);
    winsize ws{};
    const size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    if (line.size() >= columns) line.resize(columns - 1);
    if (shown_ && line == line_) return;
    line_ = line;
    fprintf(stderr, "\r%s\033[K", line.c_str());
    fflush(stderr);
    shown_ = true;
}

void progress_bar::clear() {
    if (!shown_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
    drawn_at_ = {};
}

}  // namespace kt_tool
