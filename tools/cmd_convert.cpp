// `kaltrane convert`: one file (IN.wav OUT.wav) or many (IN.wav... -o DIR), converted in this
// process or by several worker processes, each with a library of its own.
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <new>
#include <stdexcept>

#include "commands.h"
#include "json.h"
#include "kaltrane.h"
#include "progress_bar.h"

namespace kt_tool {

namespace {

namespace fs = std::filesystem;

constexpr int MODEL_RATE = 22050;
// Each process runs the runtime's threads (4 at most with "auto"): a quarter of the cores keeps
// the machine busy without oversubscribing it.
constexpr int CORES_PER_JOB = 4;
// How often the bar is brought up to date while the library reports nothing.
constexpr auto BAR_REDRAW = std::chrono::milliseconds(100);
// Progress reports smaller than this step (of one file's work) are not passed on.
constexpr double PROGRESS_STEP = 0.005;

// Set by SIGINT and SIGTERM: the running conversions cancel (leaving no output) and no file is
// started after them. Worker processes inherit the handler.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

int cores_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

struct job {
    std::string in, out;
    double weight = 1.0;  // its share of the run: the input's size in bytes
    enum class state { pending, skipped, running, done, failed } st = state::pending;
    double fraction = 0.0;
};

// What a worker reports, in this order: ready (text: the first voice), cloned (the cloning
// report), then per file started, progress..., converted (the report) or failed (the message,
// with the library's KALTRANE_ERR_* as its code); fatal (message lines) ends the worker early.
enum class event : uint8_t { ready = 1, cloned, started, progress, converted, failed, fatal };

class reporter {
public:
    virtual ~reporter() = default;
    // code: the kind of a failed file's failure; KALTRANE_OK for every other event, and for a
    // failure that is not the library's (a worker that died).
    void send(event kind, int index, double fraction, const std::string &text, int code = KALTRANE_OK) {
        take(kind, index, fraction, text, code);
    }

protected:
    virtual void take(event kind, int index, double fraction, const std::string &text, int code) = 0;
};

// The next file to convert, shared by all worker processes through an anonymous shared mapping.
class dispenser {
public:
    explicit dispenser(std::vector<int> order) : order_(std::move(order)) {
        static_assert(std::atomic<int>::is_always_lock_free, "the counter is shared between processes");
        void *p = mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error(std::string("cannot share memory: ") + strerror(errno));
        shared_ = new (p) shared{};
    }
    ~dispenser() {
        shared_->~shared();
        munmap(shared_, sizeof(shared));
    }
    dispenser(const dispenser &) = delete;
    dispenser &operator=(const dispenser &) = delete;

    // A job index, or -1 once all are taken or the run stops.
    int next() {
        if (shared_->stop.load() || g_interrupted) return -1;
        const int k = shared_->next.fetch_add(1);
        return k < static_cast<int>(order_.size()) ? order_[static_cast<size_t>(k)] : -1;
    }
    void stop() { shared_->stop.store(1); }

private:
    struct shared {
        std::atomic<int> next{0};
        std::atomic<int> stop{0};
    };
    std::vector<int> order_;
    shared *shared_ = nullptr;
};

struct plan {
    const global_options &global;
    const convert_options &options;
    std::vector<job> &jobs;
    std::string voice;  // empty: the library's default
    std::string convert_json;
};

struct progress_context {
    reporter *to;
    int index;
    double sent;
    std::mutex lock;  // the library may report from the threads that convert parts of the file
};

int on_progress(double fraction, void *user) {
    auto *c = static_cast<progress_context *>(user);
    if (g_interrupted) return 1;
    const std::lock_guard<std::mutex> hold(c->lock);
    if (fraction >= c->sent + PROGRESS_STEP || (fraction >= 1.0 && c->sent < 1.0)) {
        c->sent = fraction;
        c->to->send(event::progress, c->index, fraction, {});
    }
    return 0;
}

// The library's message, with a hint for a file that is not WAV.
std::string explained(int code, const std::string &message) {
    return message + (code == KALTRANE_ERR_UNSUPPORTED_FORMAT ? not_wav_hint(message) : "");
}

// The same with the file's name in front, when the message does not name it already: the
// output's for a failure to write it, else the input's.
std::string about_file(const job &j, int code, const std::string &message) {
    const std::string text = explained(code, message);
    const std::string &file = code == KALTRANE_ERR_WRITE ? j.out : j.in;
    return text.find(file) == std::string::npos ? file + ": " + text : text;
}

std::string lines_of(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

// Lean memory: a process that converts one long file after another stays at the memory of one.
json_object init_options(const convert_options &o) {
    json_object json;
    if (o.threads == "auto") json.add_text("threads", "auto");
    else json.add_int("threads", std::stoi(o.threads));
    json.add_text("memory", "lean");
    return json;
}

// One worker: initialises the library, learns the custom voice if asked, then converts the
// files the dispenser hands out until none are left.
void work(const plan &p, dispenser &jobs, reporter &to) {
    library lib(p.global, init_options(p.options));
    if (!lib.ok()) return to.send(event::fatal, -1, 0, lines_of(lib.init_failure()));
    to.send(event::ready, -1, 0, lib.first_voice());
    const std::string &v = p.voice;
    if (!v.empty() && strcasecmp(v.c_str(), "custom") != 0 && !lib.has_voice(v))
        return to.send(event::fatal, -1, 0,
                       "no voice named \"" + v + "\" (voices: " + join(reply_texts(lib.info(), "voices")) +
                           "; custom with --clone)");
    if (!p.options.clone.empty()) {
        std::string report;
        if (!clone_voice(p.options.clone, report))
            return to.send(event::fatal, -1, 0,
                           about(p.options.clone, kaltrane_last_error(), kaltrane_last_error_code()));
        to.send(event::cloned, -1, 0, report);
    }
    for (int i; (i = jobs.next()) >= 0;) {
        const job &j = p.jobs[static_cast<size_t>(i)];
        to.send(event::started, i, 0, {});
        progress_context context{&to, i, 0.0, {}};
        const char *report = nullptr;
        if (kaltrane_convert_file_ex(j.in.c_str(), j.out.c_str(), v.empty() ? nullptr : v.c_str(),
                                     p.convert_json.c_str(), on_progress, &context, &report) == 0)
            to.send(event::converted, i, 1.0, report ? report : "");
        else
            to.send(event::failed, i, 0, kaltrane_last_error(), kaltrane_last_error_code());
    }
}

// What the user sees: the reports, the failures and the bar, from the events of all workers.
class display : public reporter {
public:
    display(const plan &p, bool single) : p_(p), single_(single), bar_(isatty(STDERR_FILENO) != 0) {
        for (const auto &j : p_.jobs)
            if (j.st != job::state::skipped) total_weight_ += j.weight;
    }

    void print_skipped() {
        const std::lock_guard<std::mutex> hold(lock_);
        for (const auto &j : p_.jobs) {
            if (j.st != job::state::skipped) continue;
            if (p_.global.json) {
                json_object skipped;
                skipped.add_text("status", "skipped").add_text("in_path", j.in).add_text("out_path", j.out);
                printf("%s\n", skipped.add_text("reason", "exists").text().c_str());
            } else
                printf("skipped %s: %s exists (--force overwrites it)\n", j.in.c_str(), j.out.c_str());
        }
        fflush(stdout);
    }

    void draw() {
        const std::lock_guard<std::mutex> hold(lock_);
        draw_locked();
    }

    // The summary line of a run over several files; the exit status.
    int finish(bool interrupted) {
        const std::lock_guard<std::mutex> hold(lock_);
        bar_.clear();
        size_t converted = 0, skipped = 0, failed = 0, left = 0;
        for (const auto &j : p_.jobs) {
            switch (j.st) {
            case job::state::done: ++converted; break;
            case job::state::skipped: ++skipped; break;
            case job::state::failed: ++failed; break;
            default: ++left; break;
            }
        }
        if (!single_ && !p_.global.json) {
            printf("%zu converted, %zu skipped, %zu failed", converted, skipped, failed);
            if (left) printf(", %zu not converted", left);
            printf("\n");
            fflush(stdout);
        }
        if (interrupted) fail("interrupted");
        return failed || left || fatal_ || interrupted ? EXIT_FAILURE : EXIT_SUCCESS;
    }

    bool fatal() {
        const std::lock_guard<std::mutex> hold(lock_);
        return fatal_;
    }

private:
    void take(event kind, int index, double fraction, const std::string &text, int code) override {
        const std::lock_guard<std::mutex> hold(lock_);
        handle(kind, index, fraction, text, code);
    }

    void handle(event kind, int index, double fraction, const std::string &text, int code) {
        job *j = index >= 0 ? &p_.jobs[static_cast<size_t>(index)] : nullptr;
        switch (kind) {
        case event::ready:
            first_voice_ = text;
            break;
        case event::cloned:
            if (!cloned_) {
                cloned_ = true;
                bar_.clear();
                if (p_.global.json) printf("%s\n", text.c_str());
                else {
                    print_clone_report(json_doc(text).root(), p_.options.clone);
                    printf("\n");
                }
                fflush(stdout);
            }
            break;
        case event::started:
            j->st = job::state::running;
            j->fraction = 0.0;
            break;
        case event::progress:
            j->fraction = fraction;
            break;
        case event::converted:
            j->st = job::state::done;
            bar_.clear();
            print_converted(*j, text);
            break;
        case event::failed:
            if (g_interrupted && code == KALTRANE_ERR_CANCELLED) {
                // Stopped by the user, not failed: it counts as not converted.
                j->st = job::state::pending;
                break;
            }
            j->st = job::state::failed;
            bar_.clear();
            print_failed(*j, code, text);
            break;
        case event::fatal:
            if (!fatal_) {
                fatal_ = true;
                bar_.clear();
                size_t from = 0;
                for (size_t to; (to = text.find('\n', from)) != std::string::npos; from = to + 1)
                    fail(text.substr(from, to - from));
                fail(text.substr(from));
            }
            break;
        }
        draw_locked();
    }

    // The bar, when it is due: all files' progress weighted by their size.
    void draw_locked() {
        double done = 0.0;
        size_t finished = 0, counted = 0;
        std::string current;
        for (const auto &j : p_.jobs) {
            if (j.st == job::state::skipped) continue;
            ++counted;
            if (j.st == job::state::done || j.st == job::state::failed) {
                done += j.weight;
                ++finished;
            } else if (j.st == job::state::running) {
                done += j.weight * j.fraction;
                if (current.empty()) current = fs::path(j.in).filename().string();
            }
        }
        if (finished == counted) return;
        std::string label = current;
        if (counted > 1) label = std::to_string(finished) + "/" + std::to_string(counted) + " files  " + current;
        bar_.draw(total_weight_ > 0 ? done / total_weight_ : 0.0, label);
    }

    void print_converted(const job &j, const std::string &report) {
        if (p_.global.json) {
            printf("%s\n", report.c_str());
            fflush(stdout);
            return;
        }
        const json_doc reply(report);
        yyjson_val *r = reply.root();
        const int rate = static_cast<int>(
            reply_number(r, "out_rate", p_.options.out_rate ? p_.options.out_rate : MODEL_RATE));
        if (single_) {
            const std::string shown = p_.voice.empty() ? first_voice_ + " (the default)" : p_.voice;
            printf("converted %s -> %s\n", reply_text(r, "in_path").c_str(), reply_text(r, "out_path").c_str());
            row("voice", shown);
            row("duration", seconds(reply_number(r, "duration_s")) + " (mono, " + std::to_string(rate) + " Hz)");
            row("time", duration(reply_number(r, "elapsed_ms")));
            row("real-time", realtime_factor(reply_number(r, "rtf")));
        } else {
            printf("converted %s -> %s (%s in %s, real-time %.3f)\n", j.in.c_str(), j.out.c_str(),
                   seconds(reply_number(r, "duration_s")).c_str(), duration(reply_number(r, "elapsed_ms")).c_str(),
                   reply_number(r, "rtf"));
        }
        fflush(stdout);
    }

    // One JSON object per file with --json, a single file included; on stderr the message names
    // the file.
    void print_failed(const job &j, int code, const std::string &message) {
        if (p_.global.json) {
            json_object error;
            error.add_text("status", "error").add_text("in_path", j.in).add_text("out_path", j.out);
            printf("%s\n", error.add_text("error", explained(code, message)).text().c_str());
            fflush(stdout);
        }
        fail(about_file(j, code, message));
    }

    const plan &p_;
    bool single_;
    progress_bar bar_;
    double total_weight_ = 0.0;
    std::string first_voice_ = "?";
    bool cloned_ = false;
    bool fatal_ = false;
    std::mutex lock_;  // the ticker draws while the conversion reports
};

// Redraws the bar while a conversion runs in this process, between the library's reports.
class ticker {
public:
    explicit ticker(display &shown)
        : thread_([this, &shown] {
              std::unique_lock<std::mutex> hold(lock_);
              while (!stop_) {
                  wake_.wait_for(hold, BAR_REDRAW);
                  shown.draw();
              }
          }) {}
    ~ticker() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    ticker(const ticker &) = delete;
    ticker &operator=(const ticker &) = delete;

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// --- worker processes --------------------------------------------------------------------------

// An event as bytes: kind (1), index (4), fraction (8), code (4), text length (4), text.
constexpr size_t FRAME_HEADER = 21;

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class pipe_reporter : public reporter {
public:
    explicit pipe_reporter(int fd) : fd_(fd) {}

private:
    void take(event kind, int index, double fraction, const std::string &text, int code) override {
        std::string frame(FRAME_HEADER, '\0');
        const auto length = static_cast<uint32_t>(text.size());
        frame[0] = static_cast<char>(kind);
        memcpy(&frame[1], &index, 4);
        memcpy(&frame[5], &fraction, 8);
        memcpy(&frame[13], &code, 4);
        memcpy(&frame[17], &length, 4);
        frame += text;
        // A parent that has gone away cannot be told anything; the worker stops at the next file.
        if (!write_all(fd_, frame.data(), frame.size())) g_interrupted = 1;
    }

    int fd_;
};

struct worker {
    pid_t pid = -1;
    int fd = -1;         // the read end of its events
    std::string buffer;  // bytes of an event not read whole yet
    int current = -1;    // the file it converts
};

// Hands the complete events in w.buffer to out.
void deliver(worker &w, reporter &out) {
    size_t pos = 0;
    while (w.buffer.size() - pos >= FRAME_HEADER) {
        const char *h = w.buffer.data() + pos;
        int index, code;
        double fraction;
        uint32_t length;
        memcpy(&index, h + 1, 4);
        memcpy(&fraction, h + 5, 8);
        memcpy(&code, h + 13, 4);
        memcpy(&length, h + 17, 4);
        if (w.buffer.size() - pos - FRAME_HEADER < length) break;
        const auto kind = static_cast<event>(h[0]);
        if (kind == event::started) w.current = index;
        if (kind == event::converted || kind == event::failed) w.current = -1;
        out.send(kind, index, fraction, std::string(h + FRAME_HEADER, length), code);
        pos += FRAME_HEADER + length;
    }
    w.buffer.erase(0, pos);
}

// A killed worker cannot remove the temporary file its conversion was writing beside the output:
// ".<name>.<pid>-<n>.tmp", as the library names them.
void remove_temporaries(const job &j, pid_t pid) {
    const fs::path out(j.out);
    const std::string name = out.filename().string();
    const std::string prefix = "." + name.substr(0, 200) + "." + std::to_string(pid) + "-";
    std::error_code ec;
    const fs::path folder = out.parent_path().empty() ? fs::path(".") : out.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const bool numbered = file.size() > prefix.size() + 4 && file.compare(0, prefix.size(), prefix) == 0 &&
                              file.compare(file.size() - 4, 4, ".tmp") == 0 &&
                              file.find_first_not_of("0123456789", prefix.size()) == file.size() - 4;
        if (numbered) fs::remove(it->path(), ec);
    }
}

std::string exit_text(int status) {
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

void run_workers(const plan &p, dispenser &jobs, display &shown, int count) {
    std::vector<worker> workers(static_cast<size_t>(count));
    fflush(stdout);
    fflush(stderr);
    for (auto &w : workers) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + strerror(errno));
        w.pid = fork();
        if (w.pid < 0) throw std::runtime_error(std::string("cannot start a worker process: ") + strerror(errno));
        if (w.pid == 0) {
            close(fds[0]);
            for (const auto &other : workers)
                if (other.fd >= 0) close(other.fd);
            {
                pipe_reporter to(fds[1]);
                work(p, jobs, to);
            }
            close(fds[1]);
            exit(EXIT_SUCCESS);
        }
        close(fds[1]);
        w.fd = fds[0];
    }

    bool forwarded = false;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<worker *> owners;
        for (auto &w : workers)
            if (w.fd >= 0) {
                fds.push_back({w.fd, POLLIN, 0});
                owners.push_back(&w);
            }
        if (fds.empty()) break;
        if (g_interrupted && !forwarded) {
            // A terminal's Ctrl-C reaches the whole group; a kill of this process alone does not.
            forwarded = true;
            for (const auto &w : workers) kill(w.pid, SIGTERM);
        }
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(BAR_REDRAW.count()));
        if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + strerror(errno));
        for (size_t k = 0; ready > 0 && k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            worker &w = *owners[k];
            char buf[65536];
            const ssize_t n = read(w.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.buffer.append(buf, static_cast<size_t>(n));
                deliver(w, shown);
            } else {
                close(w.fd);
                w.fd = -1;
            }
        }
        if (shown.fatal()) jobs.stop();
        shown.draw();
    }

    for (auto &w : workers) {
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (w.current >= 0) {
            const job &j = p.jobs[static_cast<size_t>(w.current)];
            remove_temporaries(j, w.pid);
            shown.send(event::failed, w.current, 0,
                       "the worker process ended during the conversion (" + exit_text(status) + ")");
        }
    }
}

// --- the command -------------------------------------------------------------------------------

// parallel: segments of one long file converted at once in each process; 0 leaves it to the
// library (the cores over the runtime's threads), which suits a single process.
std::string convert_json(const convert_options &o, int parallel) {
    json_object json;
    json.add_text("wav", "any").add_bool("strict_voice", true);
    if (parallel > 0) json.add_int("parallel", parallel);
    if (o.out_rate) json.add_int("out_rate", o.out_rate);
    if (o.pitch != 0.0) json.add_number("pitch_semitones", o.pitch);
    add_sampling(json, o.sampling);
    return json.text();
}

}  // namespace

CLI::App *add_convert_command(CLI::App &app, convert_options &o) {
    CLI::App *c = app.add_subcommand(
        "convert", "Convert recordings into a voice: IN OUT.wav, or IN... -o DIR (writes mono 16-bit WAV, "
                   "22050 Hz unless --out-rate)");
    c->add_option("IN.wav", o.files,
                  "Speech to convert (any common WAV: 8-32 bit PCM or float; FLAC, Ogg Vorbis/Opus, MP3; any rate "
                  "and channels), then OUT.wav; "
                  "with -o, only inputs")
        ->required();
    c->add_option("-o,--output-dir", o.out_dir,
                  "Write each input to DIR/NAME.wav, skipping outputs that exist (made when missing)")
        ->type_name("DIR");
    c->add_flag("--force", o.force, "With -o: overwrite outputs that exist");
    c->add_flag("--in-place", o.in_place, "Let IN.wav OUT.wav name one file: replace the recording with its conversion");
    c->add_option("--voice", o.voice, "Target voice (see `kaltrane info`; default: the first, or custom with --clone)")
        ->type_name("NAME");
    c->add_option("--clone", o.clone, "First learn the custom voice from this clip, then convert to it")
        ->type_name("REF.wav");
    c->add_option("--jobs", o.jobs, "Worker processes for several inputs (default: a quarter of the cores, at least 1)")
        ->check(CLI::Range(1, 256))
        ->type_name("N");
    c->add_option("--threads", o.threads,
                  "The runtime's threads in each process: 1-" + std::to_string(KALTRANE_MAX_THREADS) +
                      " or auto (the cores, at most 4)")
        ->check(CLI::IsMember({"auto"}) | CLI::Range(1, KALTRANE_MAX_THREADS))
        ->type_name("N|auto")
        ->capture_default_str();
    c->add_option("--out-rate", o.out_rate, "Sample rate of the output in Hz, " + out_rate_range_text() + " (default: 22050)")
        ->check(out_rate_range)
        ->type_name("HZ");
    c->add_option("--pitch,--pitch-semitones", o.pitch,
                  "Shift the pitch of the result by this many semitones, " + pitch_range_text())
        ->check(finite_number)
        ->check(pitch_range)
        ->type_name("SEMITONES");
    add_sampling_options(c, o.sampling);
    return c;
}

int run_convert(const global_options &global, const convert_options &o) {
    const bool single = o.out_dir.empty();
    if (single && o.files.size() != 2)
        return usage("convert takes IN.wav OUT.wav, or several inputs with -o DIR");

    std::string voice = o.voice;
    if (voice.empty() && !o.clone.empty()) voice = "custom";
    if (strcasecmp(voice.c_str(), "custom") == 0 && o.clone.empty()) {
        // A new process has no custom voice yet.
        return fail("the custom voice is learnt in the same run: add --clone REF.wav");
    }

    std::vector<job> jobs;
    if (single) {
        const std::string &in = o.files[0], &out = o.files[1];
        std::error_code ec;
        if (fs::is_directory(out, ec))
            return usage(out + " is a folder: to convert " + in + " into it, use -o " + out);
        if (const std::string refused = non_wav_output(out); !refused.empty()) return usage(refused);
        if (const std::string refused = same_file_output(in, out, o.in_place); !refused.empty()) return usage(refused);
        jobs.push_back({in, out});
    } else {
        std::error_code ec;
        fs::create_directories(o.out_dir, ec);
        if (ec) return fail("cannot create " + o.out_dir + ": " + ec.message());
        std::map<std::string, std::string> written_by;
        for (const auto &in : o.files) {
            job j{in, (fs::path(o.out_dir) / fs::path(in).stem()).string() + ".wav"};
            const std::string key = fs::weakly_canonical(j.out, ec).string();
            if (auto [at, fresh] = written_by.emplace(key, in); !fresh)
                return usage(at->second + " and " + in + " would both be written to " + j.out);
            if (fs::exists(j.out, ec) && fs::equivalent(j.in, j.out, ec))
                return usage(j.out + " would overwrite its input: choose another -o DIR");
            if (!o.force && fs::exists(j.out, ec)) j.st = job::state::skipped;
            jobs.push_back(std::move(j));
        }
    }
    std::vector<int> order;
    for (size_t k = 0; k < jobs.size(); ++k) {
        std::error_code ec;
        const auto size = fs::file_size(jobs[k].in, ec);
        jobs[k].weight = ec || size == 0 ? 1.0 : static_cast<double>(size);
        if (jobs[k].st == job::state::pending) order.push_back(static_cast<int>(k));
    }

    const int cores = cores_available();
    const int wanted = o.jobs > 0 ? o.jobs : std::max(1, cores / CORES_PER_JOB);
    const int count = std::min(wanted, static_cast<int>(order.size()));
    // Several processes share the cores: each converts one segment at a time unless there
    // are cores to spare beyond their runtime threads.
    const int threads = o.threads == "auto" ? std::min(CORES_PER_JOB, cores) : std::stoi(o.threads);
    const int parallel = count > 1 ? std::max(1, cores / (count * threads)) : 0;
    const plan p{global, o, jobs, voice, convert_json(o, parallel)};
    display shown(p, single);
    shown.print_skipped();
    if (order.empty()) return shown.finish(false);

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    dispenser dispense(std::move(order));
    if (count <= 1) {
        const ticker redraw(shown);
        work(p, dispense, shown);
    }
    else run_workers(p, dispense, shown, count);
    return shown.finish(g_interrupted != 0);
}

}  // namespace kt_tool
