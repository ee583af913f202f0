// RAII over heap buffers: a unique_ptr that frees with std::free, for what malloc, realloc and
// the DSP functions hand out.
#pragma once

#include <cstdlib>
#include <memory>

namespace kt {

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

}  // namespace kt
