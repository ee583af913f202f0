// Long inputs (whole files) over a few threads, for the DSP functions whose items are each
// computed alone (spectrogram frames, resampler outputs), so that a split cannot change a bit.
#pragma once

#include <thread>

inline constexpr int SPLIT_MAX_PARTS = 4;

// Runs work(begin, end) over [0, count) in contiguous ranges: one range per min_per_part items,
// at most SPLIT_MAX_PARTS and no more than the machine's cores, each but the last on a thread of
// its own. The caller's thread takes the last range, and the whole rest if a thread cannot be
// started; returns once every range is done.
template <class Work>
void run_split(int count, int min_per_part, const Work &work) {
    const unsigned cores = std::thread::hardware_concurrency();
    int parts = count / min_per_part;
    if (parts > SPLIT_MAX_PARTS) parts = SPLIT_MAX_PARTS;
    if (cores > 0 && parts > static_cast<int>(cores)) parts = static_cast<int>(cores);
    std::thread workers[SPLIT_MAX_PARTS];
    int begin = 0;
    if (parts > 1) {
        const int per_part = count / parts;
        for (int k = 0; k < parts - 1; ++k) {
            try {
                workers[k] = std::thread(work, begin, begin + per_part);
            } catch (...) {
                break;
            }
            begin += per_part;
        }
    }
    work(begin, count);
    for (std::thread &w : workers)
        if (w.joinable()) w.join();
}
