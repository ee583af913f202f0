// A growable first-in first-out run of float samples (sample_queue.cpp), the seamless stream's
// buffer between its stages.
#pragma once

#include <cstdlib>

namespace kt {

// A growable first-in first-out run of float samples, contiguous from its front, so that a
// window of it can go to a function that takes a plain array. Never throws: a failed growth
// returns -1 and changes nothing.
class sample_queue {
public:
    sample_queue() = default;
    ~sample_queue() { std::free(data_); }
    sample_queue(const sample_queue &) = delete;
    sample_queue &operator=(const sample_queue &) = delete;

    int reserve(int capacity);           // room for capacity samples without growing
    int push(const float *src, int n);   // null src appends n zeros
    // Room for n more samples at the back: write up to n there, then commit what was written.
    float *back_room(int n);
    void commit(int n) { size_ += n; }
    void drop(int n);                    // from the front; n is at most size()
    void clear() { head_ = size_ = 0; }
    const float *front() const { return data_ + head_; }
    int size() const { return size_; }

private:
    float *data_ = nullptr;
    int head_ = 0, size_ = 0, capacity_ = 0;
};

}  // namespace kt
