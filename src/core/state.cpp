// The process-wide state record, the last-error text, access to the runtime's API table and the
// monotonic clock.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <new>

#include "kaltrane.h"
#include "reply.h"
#include "runtime.h"
#include "sizes.h"
#include "state.h"
#include "voices.h"

namespace kt {

std::atomic<int> g_initialized{0};
char g_models_dir[1024];
const OrtApi *g_ort = nullptr;
OrtEnv *g_env = nullptr;
OrtMemoryInfo *g_mem = nullptr;
OrtSession *g_sess_converter = nullptr;
OrtSession *g_sess_speaker = nullptr;
voice_entry_t g_voices[MAX_VOICES];
int g_voice_count = 0;
float g_custom_emb[EMBEDDING_DIM];
std::atomic<int> g_custom_loaded{0};
char g_last_error[2048];
// Written with the text, under its lock; read without it (kaltrane_last_error_code).
static std::atomic<int> g_last_error_code{KALTRANE_OK};

// The reply buffers: one per thread that has replied, taken on its first reply and put back
// for another thread when it ends. None is ever freed, so a pointer a host kept from a thread
// that has since ended never points into released memory (a thread_local array would live in
// that thread's stack block, which the C library unmaps). Every buffer stays on g_all_replies,
// so none is ever unreachable either.
namespace {
struct reply_slot {
    char text[REPLY_BUFFER_BYTES];
    reply_slot *next_free;
    reply_slot *next_all;
};
pthread_mutex_t g_reply_mutex = PTHREAD_MUTEX_INITIALIZER;
reply_slot *g_free_replies = nullptr;
reply_slot *g_all_replies = nullptr;
reply_slot g_spare_reply;  // shared by threads that replied while memory ran out

reply_slot *take_reply_slot() {
    pthread_mutex_lock(&g_reply_mutex);
    reply_slot *slot = g_free_replies;
    if (slot) {
        g_free_replies = slot->next_free;
    } else if ((slot = new (std::nothrow) reply_slot{}) != nullptr) {
        slot->next_all = g_all_replies;
        g_all_replies = slot;
    }
    pthread_mutex_unlock(&g_reply_mutex);
    return slot ? slot : &g_spare_reply;
}

struct thread_reply {
    reply_slot *slot = take_reply_slot();
    thread_reply() = default;
    thread_reply(const thread_reply &) = delete;
    thread_reply &operator=(const thread_reply &) = delete;
    ~thread_reply() {
        if (slot == &g_spare_reply) return;
        pthread_mutex_lock(&g_reply_mutex);
        slot->next_free = g_free_replies;
        g_free_replies = slot;
        pthread_mutex_unlock(&g_reply_mutex);
    }
};
thread_local thread_reply t_reply;
}  // namespace

char *reply_buffer() { return t_reply.slot->text; }

// Both sequentially consistent: a call counts itself, then looks at the mark; a cleanup sets the
// mark, then looks at the count. So at least one of the two sees the other.
static std::atomic<int> g_calls_in_flight{0};
static std::atomic<int> g_closing{0};

call_in_flight::call_in_flight() { g_calls_in_flight.fetch_add(1); }

call_in_flight::~call_in_flight() {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last guard and a
    // waiter can go on.
    if (g_calls_in_flight.fetch_sub(1) == 1) g_calls_in_flight.notify_all();
}

int call_in_flight::admit() const {
    if (g_closing.load() == 0 && g_initialized.load() != 0) return 0;
    set_error(KALTRANE_ERR_NOT_INITIALISED, "kaltrane is not initialized");
    return -1;
}

void wait_for_calls_in_flight() {
    g_closing.store(1);
    // A guard leaving at 2 notifies nobody, so a waiter may sleep on an outdated n until zero; the
    // loop reloads because refused calls are counted briefly too.
    for (int n = g_calls_in_flight.load(); n != 0; n = g_calls_in_flight.load()) g_calls_in_flight.wait(n);
}

void end_closing() { g_closing.store(0); }

static pthread_mutex_t g_error_mutex = PTHREAD_MUTEX_INITIALIZER;

void set_error(kaltrane_error code, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    pthread_mutex_lock(&g_error_mutex);
    vsnprintf(g_last_error, sizeof g_last_error, fmt, args);
    g_last_error_code.store(code, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_error_mutex);
    va_end(args);
}

kaltrane_error error_code_of(qx_fault_kind kind) {
    switch (kind) {
    case QX_FAULT_ARGUMENT: return KALTRANE_ERR_BAD_ARGUMENT;
    case QX_FAULT_NOT_FOUND: return KALTRANE_ERR_NOT_FOUND;
    case QX_FAULT_READ: return KALTRANE_ERR_READ;
    case QX_FAULT_WRITE: return KALTRANE_ERR_WRITE;
    case QX_FAULT_FORMAT: return KALTRANE_ERR_UNSUPPORTED_FORMAT;
    case QX_FAULT_TOO_SHORT: return KALTRANE_ERR_TOO_SHORT;
    case QX_FAULT_TOO_LONG: return KALTRANE_ERR_TOO_LONG;
    case QX_FAULT_MEMORY: return KALTRANE_ERR_OUT_OF_MEMORY;
    }
    return KALTRANE_ERR_INTERNAL;
}

void copy_last_error(char *buf, size_t size) {
    pthread_mutex_lock(&g_error_mutex);
    format_bounded(buf, size, "%s", g_last_error);
    pthread_mutex_unlock(&g_error_mutex);
}

void format_bounded(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, size, fmt, args);
    va_end(args);
}

const OrtApi *ort_api() {
    // A null result is not kept as final: the next call asks again.
    if (!g_ort) g_ort = OrtGetApiBase()->GetApi(ORT_API_LEVEL);
    return g_ort;
}

void ort_fail(const char *label, OrtStatus *status) { ort_fail(KALTRANE_ERR_MODEL_FAILURE, label, status); }

void ort_fail(kaltrane_error code, const char *label, OrtStatus *status) {
    if (!status) return;
    const char *message = ort_api()->GetErrorMessage(status);
    set_error(code, "%s: %s", label, message ? message : "unknown ORT error");
    ort_api()->ReleaseStatus(status);
}

void ort_ignore(OrtStatus *status) {
    if (status) ort_api()->ReleaseStatus(status);
}

double monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500000000 ns give 2500.0.
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

}  // namespace kt

extern "C" KALTRANE_API const char *kaltrane_version(void) { return "1.1.0"; }

extern "C" KALTRANE_API const char *kaltrane_last_error(void) { return kt::g_last_error; }

extern "C" KALTRANE_API int kaltrane_last_error_code(void) { return kt::g_last_error_code.load(std::memory_order_relaxed); }
