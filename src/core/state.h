// The process-wide state of kt_core. The library is one process-wide instance: one models
// folder, one runtime with two sessions, one voice table, one custom voice and at most one live
// stream. Here (state.cpp): the initialisation flag, the models folder, the last error (text and
// code), the calls in flight, the message helpers, the clock and the pool of reply buffers (one
// per replying thread; reply.h); the runtime's handles are in runtime.h, the voice table in
// voices.h. Nothing declared in the core's headers is exported from libkaltrane.so.
#pragma once

#include <atomic>
#include <cstddef>

#include "kaltrane.h"
#include "qx_message.h"

namespace kt {

// Atomic: calls on other threads test it while init and cleanup change it (see call_in_flight).
extern std::atomic<int> g_initialized;
extern char g_models_dir[1024];
extern char g_last_error[2048];

// --- calls in flight ---------------------------------------------------------------------------
// File conversion and cloning run the sessions on the caller's thread without a lock of the
// library's. kaltrane_init and kaltrane_cleanup release those sessions, so they first wait until
// no such call is in progress: a cleanup during a conversion (which callers must not do) costs a
// wait, not a crash.
//
// Every exported function that uses the sessions, the voice table or the custom voice outside
// the stream takes one guard for its whole call, as its first statement, and lets the guard's
// admit() stand for the initialisation gate:
//
//     call_in_flight in_flight;
//     if (in_flight.admit() != 0) return -1;
//
// A cleanup first marks the library as closing, then waits for the count: a call either is
// counted before that and runs to its end on an initialised library (g_initialized stays 1
// until the sessions are released), or sees the mark and refuses.
class call_in_flight {
public:
    call_in_flight();
    ~call_in_flight();
    call_in_flight(const call_in_flight &) = delete;
    call_in_flight &operator=(const call_in_flight &) = delete;
    // 0 when the library is initialised and no cleanup has begun (tested after the call is
    // counted); else -1 with "kaltrane is not initialized" set.
    int admit() const;
};
// Marks the library as closing (new calls are not admitted) and returns once no call_in_flight
// guard is held on any thread. end_closing() lifts the mark.
void wait_for_calls_in_flight();
void end_closing();

// --- errors ------------------------------------------------------------------------------------
// Replaces the last-error text (at most 2047 characters) and its code. Writers are serialised,
// so a message from the streaming worker never interleaves with a caller's, and the code always
// belongs to the text written with it.
void set_error(kaltrane_error code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The code of a message of kt_dsp's (qx_fault right after the failing qx_ call).
kaltrane_error error_code_of(qx_fault_kind kind);
// Copies the last-error text into buf (cut to size), serialised with its writers.
void copy_last_error(char *buf, size_t size);
// snprintf into a fixed buffer, cut without notice when the text is longer (paths, names).
void format_bounded(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// --- the clock ---------------------------------------------------------------------------------
// Milliseconds on the monotonic clock (CLOCK_MONOTONIC), for durations: the conversions'
// reports, the stream's times and the benchmarks.
double monotonic_ms();

}  // namespace kt
