#!/usr/bin/env python3
"""A paced virtual sound card for tests of live audio on machines without one: a private
PulseAudio daemon with a stereo null sink "room" whose left channel is the mouth and whose right
channel is the ear.

    mouth   (sink)    -> room, left      what the test plays (pacat) for the microphone to hear
    mic     (source)  <- room, left      the default source: the microphone
    speaker (sink)    -> room, right     the default sink: the speaker
    room.monitor      both channels on one clock: record it (parec) to see, sample for sample,
                      what the microphone heard and what the speaker played at the same moment

An .asoundrc in the daemon's private HOME makes ALSA's default device PulseAudio's, so a
program that opens ALSA's default (PortAudio, for one) talks to this daemon when it runs with
the environment of `PulseRig.env`.

A null sink that no client asks for low latency renders in blocks of two seconds, and a program
that opens it then stalls for up to two seconds (PortAudio's ALSA stream gives up on such a
wait). So the rig keeps a client with a 10 ms latency on the room for as long as it runs, and is
ready once the room delivers at that pace.

The daemon runs as a child of this process (it dies with it, also on a crash) with its own
runtime folder, and `close()` (or leaving the `with` block) stops it and removes the folder.
Runs as root too. As a script: `pulse_rig.py COMMAND...` runs a command inside the rig (with a
recording of the room written to room.wav) for trying things by hand.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

RATE = 16000

CONFIG = """\
load-module module-native-protocol-unix auth-anonymous=1 socket={socket}
load-module module-null-sink sink_name=room rate={rate} channels=2 channel_map=front-left,front-right
load-module module-remap-sink sink_name=mouth master=room channels=1 channel_map=mono master_channel_map=front-left remix=no
load-module module-remap-sink sink_name=speaker master=room channels=1 channel_map=mono master_channel_map=front-right remix=no
load-module module-remap-source source_name=mic master=room.monitor channels=1 channel_map=mono master_channel_map=front-left remix=no
set-default-sink speaker
set-default-source mic
"""

# No shared memory between the daemon and its clients: on a busy machine this daemon was seen to
# crash (SIGSEGV) after "Cannot send block reference with non-registered memfd ID"; copying the
# blocks over the socket costs nothing at 16 kHz mono.
CLIENT_CONF = """\
enable-shm = no
enable-memfd = no
"""

ASOUNDRC = """\
pcm.!default { type pulse }
ctl.!default { type pulse }
"""


class RigUnavailable(Exception):
    """PulseAudio is missing or would not start here."""


def _die_with_parent():
    # PR_SET_PDEATHSIG: the daemon gets SIGTERM when the process that started it ends.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)
    except OSError:
        pass


class PulseRig:
    def __init__(self, start_timeout=10.0):
        for tool in ("pulseaudio", "pacat", "parec", "pactl"):
            if not shutil.which(tool):
                raise RigUnavailable(f"{tool} is not installed (Debian pulseaudio, pulseaudio-utils)")
        self.dir = tempfile.mkdtemp(prefix="kaltrane-pulse-")
        self.daemon = None
        self.keeper = None
        self.clients = []
        try:
            self._start(start_timeout)
        except BaseException:
            self.close()
            raise

    def _start(self, timeout):
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write(ASOUNDRC)
        client_conf = os.path.join(self.dir, "client.conf")
        with open(client_conf, "w") as f:
            f.write(CLIENT_CONF)
        socket = os.path.join(runtime, "native")
        config = os.path.join(self.dir, "rig.pa")
        with open(config, "w") as f:
            f.write(CONFIG.format(socket=socket, rate=RATE))
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, PULSE_SERVER="unix:" + socket,
                        PULSE_CLIENTCONFIG=client_conf)
        for var in ("PULSE_SINK", "PULSE_SOURCE", "ALSA_CONFIG_PATH", "DISPLAY"):
            self.env.pop(var, None)
        self.log = os.path.join(self.dir, "pulseaudio.log")
        self.daemon = subprocess.Popen(
            # No real-time scheduling: as root it would get it, and with it a CPU-time limit
            # that kills the daemon when a busy machine keeps its threads from finishing.
            ["pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--system=no", "--disable-shm=yes", "--enable-memfd=no", "--realtime=no", "--high-priority=no",
             "--log-target=file:" + self.log, "--log-level=notice"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        deadline = time.monotonic() + timeout
        while True:
            if self.daemon.poll() is not None:
                raise RigUnavailable("pulseaudio exited with status %d: %s" % (self.daemon.returncode, self._log_tail()))
            if os.path.exists(socket) and subprocess.run(
                    ["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    timeout=timeout).returncode == 0:
                break
            if time.monotonic() > deadline:
                raise RigUnavailable("pulseaudio did not answer within %.0f s: %s" % (timeout, self._log_tail()))
            time.sleep(0.05)

        self._keep_room_running(max(0.0, deadline - time.monotonic()) + 3.0)

    def _keep_room_running(self, timeout):
        keeper = subprocess.Popen(["parec", "-d", "room.monitor", "--raw", "--format=s16le", f"--rate={RATE}",
                                   "--channels=2", "--latency-msec=10"], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.keeper = keeper
        flowing = threading.Event()

        def drain():
            while keeper.stdout.read(640):
                flowing.set()

        threading.Thread(target=drain, daemon=True).start()
        # The first block may take the two seconds of an idle sink; after it, 10 ms ones.
        if not flowing.wait(timeout):
            raise RigUnavailable("the null sink delivers no audio: " + self._log_tail())
        time.sleep(0.1)

    def _log_tail(self):
        try:
            with open(self.log) as f:
                return " | ".join(f.read().strip().splitlines()[-3:]) or "(no log)"
        except OSError:
            return "(no log)"

    def alive(self):
        """False once the daemon has ended; `last_words()` then says what it logged."""
        return self.daemon is not None and self.daemon.poll() is None

    def last_words(self):
        code = self.daemon.poll() if self.daemon else None
        how = "" if code is None else ("killed by signal %d; " % -code if code < 0 else "exit status %d; " % code)
        return how + self._log_tail()

    def record(self, path):
        """Starts recording the room (left: mouth, right: speaker) as raw int16 into path."""
        out = open(path, "wb")
        p = subprocess.Popen(["parec", "-d", "room.monitor", "--raw", "--format=s16le", f"--rate={RATE}",
                              "--channels=2", "--latency-msec=10"], env=self.env, stdout=out,
                             stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        out.close()
        self.clients.append(p)
        return p

    def play(self, samples):
        """Starts playing int16 samples (16 kHz mono) into the mouth; returns the process."""
        p = subprocess.Popen(["pacat", "--playback", "-d", "mouth", "--raw", "--format=s16le", f"--rate={RATE}",
                              "--channels=1", "--latency-msec=10"], env=self.env, stdin=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.clients.append(p)
        data = np.asarray(samples, dtype="<i2").tobytes()

        def feed():  # pacat takes it at the pace of the room: do not wait for that here
            try:
                p.stdin.write(data)
                p.stdin.close()
            except (BrokenPipeError, ValueError, OSError):
                pass

        threading.Thread(target=feed, daemon=True).start()
        return p

    @staticmethod
    def read_room(path):
        """(mouth, speaker) int16 arrays of a room recording."""
        data = np.fromfile(path, dtype="<i2")
        data = data[: len(data) // 2 * 2].reshape(-1, 2)
        return data[:, 0], data[:, 1]

    def stop_clients(self):
        for p in self.clients:
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.clients = []

    def close(self):
        self.stop_clients()
        if self.keeper:
            self.clients = [self.keeper]
            self.stop_clients()
            self.keeper = None
        if self.daemon and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: pulse_rig.py COMMAND [ARGS...]   (runs it in the rig; the room's recording goes to room.wav)")
    with PulseRig() as rig:
        raw = os.path.join(rig.dir, "room.raw")
        rig.record(raw)
        time.sleep(0.3)
        rc = subprocess.run(sys.argv[1:], env=rig.env).returncode
        time.sleep(0.3)
        rig.stop_clients()
        mouth, speaker = rig.read_room(raw)
        with wave.open("room.wav", "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(np.stack([mouth, speaker], axis=1).astype("<i2").tobytes())
    sys.exit(rc)


if __name__ == "__main__":
    main()
