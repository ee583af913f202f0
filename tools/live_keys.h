// Keys of `kaltrane live` on a terminal: the voice, the pitch, bypass and the gate changed while
// it runs (through kaltrane_rt_set), and quit.
#pragma once

#include <string>
#include <vector>

#include <termios.h>

#include "stream_stages_flags.h"

namespace kt_tool {

// What the running stream is set to, as far as the keys know.
struct live_controls {
    std::vector<std::string> voices;  // the voices the keys step through
    size_t voice = 0;                 // index into voices
    double pitch = 0.0;               // semitones
    bool bypass = false;
    bool gate = false;
    double gate_db = DEFAULT_GATE_DB;  // dBFS: where the gate key turns it on (the run's --gate-db)
};

constexpr double KEY_PITCH_STEP = 1.0;  // semitones
constexpr double KEY_PITCH_LIMIT = 12.0;

// What a key asks for: to quit, or a change (the options for kaltrane_rt_set and the controls
// once it is applied), or nothing (a key with no meaning, a step past the end of a range).
struct key_action {
    bool quit = false;
    std::string options;  // JSON; empty: no change
    live_controls after;
    std::string shown;  // a few words for the status line
};

// Keys: n / right arrow next voice, p / left arrow previous, + / up arrow pitch up a semitone,
// - / down arrow down, b bypass on and off, g gate on and off, q quit. Arrows come as the
// terminal's escape sequences "\033[C" and so on, read whole by terminal_keys.
enum : int { KEY_UP = 0x101, KEY_DOWN, KEY_RIGHT, KEY_LEFT };
key_action on_key(const live_controls &now, int key);
// The line that shows the keys, once at the start.
const char *keys_help();

// Applies options to the running stream: 0 or -1 with kaltrane_last_error(). Absent (null) when
// the library this tool runs with has no kaltrane_rt_set (one older than the tool).
using set_function = int (*)(const char *options_json);
set_function stream_setter();

// The terminal on standard input, read key by key without echo while this lives (Ctrl-C still
// interrupts). Nothing happens where standard input is not a terminal, or unless wanted.
class terminal_keys {
public:
    explicit terminal_keys(bool wanted);
    ~terminal_keys();
    terminal_keys(const terminal_keys &) = delete;
    terminal_keys &operator=(const terminal_keys &) = delete;
    bool active() const { return active_; }
    // The next key, or -1 when none is waiting.
    int read_key();

private:
    bool active_ = false;
    std::string pending_;
};

// Gives the terminal its settings back from a signal handler (async-signal-safe).
void restore_terminal_in_handler();

}  // namespace kt_tool
