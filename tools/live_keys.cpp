// Keys of `kaltrane live` (live_keys.h).
#include "live_keys.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "json.h"
#include "kaltrane.h"

// Weak, so that the tool still runs (without the keys' changes) on a library older than it.
extern "C" int kaltrane_rt_set(const char *options_json) __attribute__((weak));

namespace kt_tool {

namespace {

// File scope, because a signal handler takes no object and still has to reach the settings to put
// back.
struct termios g_saved {};
volatile sig_atomic_t g_saved_valid = 0;

std::string pitch_text(double semitones) {
    char buf[48];
    snprintf(buf, sizeof buf, "pitch %+.0f", semitones);
    return buf;
}

}  // namespace

// Applies nothing itself: `after` starts as a copy of `now`, and every early return leaves
// `options` empty, which means no change.
key_action on_key(const live_controls &now, int key) {
    key_action a;
    a.after = now;
    json_object change;
    switch (key) {
    case 'q':
    case 'Q':
        a.quit = true;
        a.shown = "quit";
        return a;
    case 'n':
    case KEY_RIGHT:
    case 'p':
    case KEY_LEFT: {
        if (now.voices.size() < 2) return a;
        const size_t n = now.voices.size();
        const bool next = key == 'n' || key == KEY_RIGHT;
        // Adding n before subtracting keeps the unsigned index from wrapping below zero: with 3
        // voices, previous from 0 is (0 + 3 - 1) % 3 = 2.
        a.after.voice = next ? (now.voice + 1) % n : (now.voice + n - 1) % n;
        change.add_text("voice", now.voices[a.after.voice]);
        a.shown = "voice " + now.voices[a.after.voice];
        break;
    }
    case '+':
    case '=':
    case KEY_UP:
    case '-':
    case KEY_DOWN: {
        const bool up = key == '+' || key == '=' || key == KEY_UP;
        // The clamp can shorten a step: 11.5 goes up to 12, and another press gives 12 again,
        // which the next test turns into no change.
        const double p = std::clamp(now.pitch + (up ? KEY_PITCH_STEP : -KEY_PITCH_STEP), -KEY_PITCH_LIMIT,
                                    KEY_PITCH_LIMIT);
        if (p == now.pitch) return a;
        a.after.pitch = p;
        change.add_number("pitch_semitones", p);
        a.shown = pitch_text(p);
        break;
    }
    case 'b':
    case 'B':
        a.after.bypass = !now.bypass;
        change.add_bool("bypass", a.after.bypass);
        a.shown = a.after.bypass ? "bypass on" : "bypass off";
        break;
    case 'g':
    case 'G':
        a.after.gate = !now.gate;
        // The same option takes a level to turn the gate on and false to turn it off; gate_db
        // itself stays untouched, so the gate comes back at the same level.
        if (a.after.gate) change.add_number("gate_db", now.gate_db);
        else change.add_bool("gate_db", false);
        if (a.after.gate) {
            char buf[48];
            snprintf(buf, sizeof buf, "gate on at %.1f dBFS", now.gate_db);
            a.shown = buf;
        } else {
            a.shown = "gate off";
        }
        break;
    default:
        return a;
    }
    a.options = change.text();
    return a;
}

const char *keys_help() {
    return "keys: n/p or right/left next/previous voice, +/- or up/down pitch, b bypass, g gate, q quit";
}

set_function stream_setter() { return kaltrane_rt_set; }

terminal_keys::terminal_keys(bool wanted) {
    if (!wanted || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct termios raw = g_saved;
    // Keys one by one and unechoed; ISIG stays, so Ctrl-C still stops the run.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With both at 0, read returns at once when no byte is waiting, so read_key can be polled
    // without blocking.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // Set before the terminal changes, so that a signal arriving between the two steps still finds
    // settings to restore.
    g_saved_valid = 1;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    if (!active_) g_saved_valid = 0;
}

terminal_keys::~terminal_keys() {
    if (!active_) return;
    // Restored before the flag is cleared, for the same reason.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_saved_valid = 0;
}

void restore_terminal_in_handler() {
    if (g_saved_valid) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// Takes in up to 32 bytes a call but returns at most one key; the rest stay in pending_, so a
// typed "nq" comes out over two calls.
int terminal_keys::read_key() {
    if (!active_) return -1;
    char buf[32];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    if (pending_.empty()) return -1;
    // An arrow is ESC [ A..D; a lone ESC (or another sequence) is skipped.
    if (pending_[0] == '\033') {
        if (pending_.size() < 3) {
            // The rest of a sequence comes in the same read; an ESC alone is dropped.
            if (n <= 0) pending_.erase(0, 1);
            return -1;
        }
        const char c = pending_[1] == '[' ? pending_[2] : 0;
        pending_.erase(0, 3);
        switch (c) {
        case 'A': return KEY_UP;
        case 'B': return KEY_DOWN;
        case 'C': return KEY_RIGHT;
        case 'D': return KEY_LEFT;
        default: return -1;
        }
    }
    // Unsigned, so a byte above 127 can't come out as -1, and stays below the KEY_ codes, which
    // begin at 0x101.
    const int key = static_cast<unsigned char>(pending_[0]);
    pending_.erase(0, 1);
    return key;
}

}  // namespace kt_tool
