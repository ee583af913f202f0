// The stream's two rings: RING_CAPACITY int16 samples each, guarded by the stream's lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "heap_ptr.h"
#include "sizes.h"

namespace kt {

// A circular buffer that never overwrites: writers fill free slots only. Its store is allocated
// at the first stream that needs it and kept for the life of the process; every start empties
// it (indices and count) without clearing the contents.
class sample_ring {
public:
    bool allocated() const { return store_ != nullptr; }
    // Takes over a store of RING_CAPACITY samples (the first start's).
    void adopt(heap_ptr<int16_t> store) { store_ = std::move(store); }
    void clear() { head_ = tail_ = count_ = 0; }
    int count() const { return count_; }
    int room() const { return RING_CAPACITY - count_; }

    // Appends n samples; the caller has checked that n slots are free.
    void put(const int16_t *src, int n) {
        if (n <= 0) return;
        const int first = std::min(n, RING_CAPACITY - tail_);
        memcpy(store_.get() + tail_, src, sizeof(int16_t) * static_cast<size_t>(first));
        memcpy(store_.get(), src + first, sizeof(int16_t) * static_cast<size_t>(n - first));
        tail_ = (tail_ + n) % RING_CAPACITY;
        count_ += n;
    }
    // Takes n samples; the caller has checked that they are there.
    void take(int16_t *dst, int n) {
        if (n <= 0) return;
        const int first = std::min(n, RING_CAPACITY - head_);
        memcpy(dst, store_.get() + head_, sizeof(int16_t) * static_cast<size_t>(first));
        memcpy(dst + first, store_.get(), sizeof(int16_t) * static_cast<size_t>(n - first));
        head_ = (head_ + n) % RING_CAPACITY;
        count_ -= n;
    }

private:
    heap_ptr<int16_t> store_;
    int head_ = 0;   // the next sample taken
    int tail_ = 0;   // where the next sample goes
    int count_ = 0;  // samples held
};

}  // namespace kt
