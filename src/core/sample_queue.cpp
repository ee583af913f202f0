// A growable run of float samples, taken from the front and added at the back.
#include <climits>
#include <cstring>

#include "sample_queue.h"

namespace kt {

int sample_queue::reserve(int capacity) {
    if (capacity <= capacity_) return 0;
    // Moving the content to the front first keeps the copy to what is held.
    auto *grown = static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(capacity)));
    if (!grown) return -1;
    if (size_ > 0) memcpy(grown, data_ + head_, sizeof(float) * static_cast<size_t>(size_));
    std::free(data_);
    data_ = grown;
    head_ = 0;
    capacity_ = capacity;
    return 0;
}

float *sample_queue::back_room(int n) {
    if (n < 0 || n > INT_MAX / 2 - size_) return nullptr;
    if (head_ + size_ + n > capacity_) {
        if (size_ + n <= capacity_) {
            memmove(data_, data_ + head_, sizeof(float) * static_cast<size_t>(size_));
            head_ = 0;
        } else if (reserve(2 * (size_ + n)) != 0) {
            return nullptr;
        }
    }
    return data_ ? data_ + head_ + size_ : nullptr;
}

int sample_queue::push(const float *src, int n) {
    if (n <= 0) return 0;
    float *room = back_room(n);
    if (!room) return -1;
    if (src) memcpy(room, src, sizeof(float) * static_cast<size_t>(n));
    else memset(room, 0, sizeof(float) * static_cast<size_t>(n));
    size_ += n;
    return 0;
}

void sample_queue::drop(int n) {
    if (n >= size_) {
        head_ = size_ = 0;
        return;
    }
    head_ += n;
    size_ -= n;
}

}  // namespace kt
