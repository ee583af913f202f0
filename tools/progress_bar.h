// The progress bar of the commands that take a while (convert, stream), on stderr.
#pragma once

#include <chrono>
#include <string>

namespace kt_tool {

// Drawn only when enabled (stderr is a terminal), once the work has lasted a second, at most
// every 100 ms, cut to the terminal's width; clear() takes it away before anything else is
// printed, and the next draw() brings it back.
class progress_bar {
public:
    explicit progress_bar(bool enabled);
    ~progress_bar() { clear(); }
    progress_bar(const progress_bar &) = delete;
    progress_bar &operator=(const progress_bar &) = delete;

    // fraction of the work done (0 to 1), then the time it has run and label.
    void draw(double fraction, const std::string &label);
    void clear();

private:
    using clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    std::string line_;
    clock::time_point start_, drawn_at_{};
};

}  // namespace kt_tool
