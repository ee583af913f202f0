// The live stream: two rings of 16 kHz samples, one worker thread, one lock.
#include "kt_internal.h"

pthread_mutex_t g_rt_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_rt_cond_in = PTHREAD_COND_INITIALIZER;
pthread_cond_t g_rt_cond_out = PTHREAD_COND_INITIALIZER;
std::atomic<int> g_rt_running{0};

void rt_stop_for_cleanup() {}
