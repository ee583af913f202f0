// A lock-free ring of samples between exactly one producer thread and one consumer thread, for
// the audio callback: neither side ever waits, allocates or takes a lock. The storage is made
// once, before the callback runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace kt_tool {

template <typename T>
class spsc_fifo {
public:
    explicit spsc_fifo(size_t capacity) : slots_(capacity + 1) {}
    spsc_fifo(const spsc_fifo &) = delete;
    spsc_fifo &operator=(const spsc_fifo &) = delete;

    size_t capacity() const { return slots_.size() - 1; }

    // Samples ready for the consumer (exact for the consumer, a lower bound for the producer).
    size_t readable() const {
        const size_t w = write_.load(std::memory_order_acquire);
        const size_t r = read_.load(std::memory_order_acquire);
        return w >= r ? w - r : w + slots_.size() - r;
    }
    size_t writable() const { return capacity() - readable(); }

    // Producer: appends up to n samples; returns how many fitted.
    size_t push(const T *data, size_t n) {
        const size_t w = write_.load(std::memory_order_relaxed);
        const size_t r = read_.load(std::memory_order_acquire);
        const size_t size = slots_.size();
        const size_t used = w >= r ? w - r : w + size - r;
        n = std::min(n, size - 1 - used);
        const size_t first = std::min(n, size - w);
        std::copy(data, data + first, slots_.begin() + static_cast<std::ptrdiff_t>(w));
        std::copy(data + first, data + n, slots_.begin());
        write_.store((w + n) % size, std::memory_order_release);
        return n;
    }

    // Consumer: takes up to n samples into out (or drops them when out is null); returns how many.
    size_t pop(T *out, size_t n) {
        const size_t r = read_.load(std::memory_order_relaxed);
        const size_t w = write_.load(std::memory_order_acquire);
        const size_t size = slots_.size();
        n = std::min(n, w >= r ? w - r : w + size - r);
        if (out) {
            const size_t first = std::min(n, size - r);
            std::copy(slots_.begin() + static_cast<std::ptrdiff_t>(r),
                      slots_.begin() + static_cast<std::ptrdiff_t>(r + first), out);
            std::copy(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(n - first), out + first);
        }
        read_.store((r + n) % size, std::memory_order_release);
        return n;
    }

private:
    std::vector<T> slots_;  // one slot stays free, so that full and empty differ
    alignas(64) std::atomic<size_t> write_{0};
    alignas(64) std::atomic<size_t> read_{0};
};

}  // namespace kt_tool
