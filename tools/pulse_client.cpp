/*
 * Turns libpulse's asynchronous calls into blocking ones by driving its main loop on the caller's
 * own thread. A request starts an operation, hands its callback a request struct on the caller's
 * stack, and runs the loop in wait() until that struct says done, the operation ends or the time
 * is up. The constructor first brings the context to ready, then fetches the default device names
 * that sources() and sinks() later compare against. Callbacks run on the same thread while the
 * loop is dispatched, so they touch the client's fields without a lock.
 */
#include "pulse_client.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

namespace kt_tool {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(3);
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(5);

// One pass of the loop, waiting at most until deadline.
bool iterate_until(pa_mainloop *loop, clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now()).count();
    // A negative timeout would make pa_mainloop_prepare wait without limit, so a spent deadline
    // has to return here.
    if (left <= 0) return false;
    // The timeout is in microseconds, at most 100 ms a pass: with 5 s left it is 100000, with 30
    // ms left 30000. The cap also keeps the cast to int in range.
    if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left, 100000))) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    // The result is the number of events dispatched, so 0 is a quiet pass and not a failure.
    return pa_mainloop_dispatch(loop) >= 0;
}

// Copies the strings, because libpulse's info structures last only as long as the callback. Null
// becomes an empty string, since a std::string cannot be built from a null pointer.
pulse_device describe(const char *name, const char *description, const pa_sample_spec &spec, bool monitor,
                      uint32_t owner, const std::string &default_name) {
    pulse_device d;
    d.name = name ? name : "";
    d.description = description ? description : "";
    d.channels = spec.channels;
    d.rate = spec.rate;
    d.monitor = monitor;
    d.owner_module = owner;
    d.is_default = d.name == default_name;
    return d;
}

}  // namespace

// What one request collects; done once the server has answered (or failed).
struct pulse_client::request {
    pulse_client *client = nullptr;
    bool done = false;
    bool failed = false;
    // Borrowed from the caller: a list request sets the one vector its callback appends to, the
    // others leave both null.
    std::vector<pulse_device> *devices = nullptr;
    std::vector<pulse_module> *modules = nullptr;
    uint32_t index = UINT32_MAX;
};

// Each early return leaves error_ set, which makes ok() false; the destructor copes with a loop or
// context that was not made.
pulse_client::pulse_client() {
    loop_ = pa_mainloop_new();
    if (!loop_) {
        error_ = "cannot make libpulse's main loop";
        return;
    }
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "kaltrane");
    if (!context_) {
        error_ = "cannot make a libpulse context";
        return;
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error_ = pa_strerror(pa_context_errno(context_));
        return;
    }
    const auto deadline = clock_type::now() + CONNECT_TIMEOUT;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        // The states on the way to ready (connecting, authorizing, setting the name) count as good
        // and keep the loop turning; failed and terminated end it with the context's reason.
        if (!PA_CONTEXT_IS_GOOD(state)) {
            error_ = pa_strerror(pa_context_errno(context_));
            return;
        }
        if (!iterate_until(loop_, deadline)) {
            error_ = "the sound server did not answer within 3 s";
            return;
        }
    }
    request r;
    r.client = this;
    pa_operation *op = pa_context_get_server_info(
        context_,
        [](pa_context *, const pa_server_info *info, void *user) {
            auto *req = static_cast<request *>(user);
            // A null info leaves the three strings empty, but done is still set below so that the
            // wait ends.
            if (info) {
                req->client->server_ = std::string(info->server_name ? info->server_name : "?") + " " +
                                       (info->server_version ? info->server_version : "");
                req->client->default_source_ = info->default_source_name ? info->default_source_name : "";
                req->client->default_sink_ = info->default_sink_name ? info->default_sink_name : "";
            }
            req->done = true;
        },
        &r);
    // The result is not needed: a timeout leaves its message in error_, and ok() reads that.
    wait(op, r);
}

pulse_client::~pulse_client() {
    if (context_) {
        // The context works through the loop's API, so it is disconnected and released before the
        // loop is freed.
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
}

// Takes over op and releases it on each path; a null op means that the request could not even be
// issued. True only when the callback has run and reported no failure.
bool pulse_client::wait(pa_operation *op, request &r) {
    if (!op) {
        error_ = pa_strerror(pa_context_errno(context_));
        return false;
    }
    const auto deadline = clock_type::now() + REQUEST_TIMEOUT;
    // The state is checked as well as done, because an operation cancelled by a lost connection
    // ends without its callback being called.
    while (!r.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!iterate_until(loop_, deadline)) {
            error_ = "the sound server did not answer within 5 s";
            // Without the cancel, a late answer could call back into r, which is gone once the
            // caller returns.
            pa_operation_cancel(op);
            break;
        }
    }
    pa_operation_unref(op);
    if (r.failed && error_.empty()) error_ = pa_strerror(pa_context_errno(context_));
    return r.done && !r.failed;
}

// Appends to out without clearing it, and entries that arrived before a failure stay there.
bool pulse_client::sources(std::vector<pulse_device> &out) {
    request r;
    r.client = this;
    r.devices = &out;
    return wait(pa_context_get_source_info_list(
                    context_,
                    [](pa_context *, const pa_source_info *info, int eol, void *user) {
                        auto *req = static_cast<request *>(user);
                        // libpulse calls this once per source with eol 0, then a last time with
                        // eol positive at the end of the list or negative on an error; info must
                        // not be read in that last call.
                        if (eol) {
                            req->failed = eol < 0;
                            req->done = true;
                            return;
                        }
                        // A source that is no sink's monitor carries PA_INVALID_INDEX in
                        // monitor_of_sink.
                        req->devices->push_back(describe(info->name, info->description, info->sample_spec,
                                                         info->monitor_of_sink != PA_INVALID_INDEX, info->owner_module,
                                                         req->client->default_source_));
                    },
                    &r),
                r);
}

bool pulse_client::sinks(std::vector<pulse_device> &out) {
    request r;
    r.client = this;
    r.devices = &out;
    return wait(pa_context_get_sink_info_list(
                    context_,
                    [](pa_context *, const pa_sink_info *info, int eol, void *user) {
                        auto *req = static_cast<request *>(user);
                        if (eol) {
                            req->failed = eol < 0;
                            req->done = true;
                            return;
                        }
                        // A sink is never a monitor itself, hence the fixed false, and the default
                        // it is compared with is the default sink.
                        req->devices->push_back(describe(info->name, info->description, info->sample_spec, false,
                                                         info->owner_module, req->client->default_sink_));
                    },
                    &r),
                r);
}

bool pulse_client::modules(std::vector<pulse_module> &out) {
    request r;
    r.client = this;
    r.modules = &out;
    return wait(pa_context_get_module_info_list(
                    context_,
                    [](pa_context *, const pa_module_info *info, int eol, void *user) {
                        auto *req = static_cast<request *>(user);
                        if (eol) {
                            req->failed = eol < 0;
                            req->done = true;
                            return;
                        }
                        // A module loaded without arguments may have a null argument, stored as an
                        // empty string.
                        req->modules->push_back({info->index, info->name ? info->name : "",
                                                 info->argument ? info->argument : ""});
                    },
                    &r),
                r);
}

uint32_t pulse_client::load_module(const std::string &name, const std::string &argument) {
    request r;
    r.client = this;
    const bool answered = wait(pa_context_load_module(
                                   context_, name.c_str(), argument.c_str(),
                                   [](pa_context *, uint32_t index, void *user) {
                                       // Called once, with no end-of-list call: the index of the
                                       // new module, or PA_INVALID_INDEX when the server refused.
                                       auto *req = static_cast<request *>(user);
                                       req->index = index;
                                       req->failed = index == PA_INVALID_INDEX;
                                       req->done = true;
                                   },
                                   &r),
                               r);
    if (!answered) {
        // The right side is built before the assignment, so the reason wait() stored becomes the
        // tail of the message; "refused" stands in when there is none.
        error_ = "cannot load " + name + ": " + (error_.empty() ? "refused" : error_);
        return UINT32_MAX;
    }
    return r.index;
}

// The index is the one load_module returned or modules() listed. The server answers with a success
// flag, where 0 means failure.
bool pulse_client::unload_module(uint32_t index) {
    request r;
    r.client = this;
    return wait(pa_context_unload_module(
                    context_, index,
                    [](pa_context *, int success, void *user) {
                        auto *req = static_cast<request *>(user);
                        req->failed = !success;
                        req->done = true;
                    },
                    &r),
                r);
}

}  // namespace kt_tool
