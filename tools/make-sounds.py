#!/usr/bin/python3
"""Synthesises Kiv's own feedback cues (the "bubble" sound theme) into resources/sounds/.

Each cue is a few sine partials with pitch glides and soft envelopes, written as 16-bit mono AIFF
at 48 kHz. The output is deterministic; run again after changing a recipe:

    tools/make-sounds.py [output-folder]    (Debian python3 with python3-numpy)
"""
import math
import struct
import sys
from pathlib import Path

import numpy as np

RATE = 48000


def envelope(n, attack, decay):
    """Short linear attack, then exponential decay with the given time constant (seconds)."""
    t = np.arange(n) / RATE
    env = np.exp(-t / decay)
    a = max(1, int(attack * RATE))
    env[:a] *= np.linspace(0.0, 1.0, a)
    return env


def tail_fade(signal, seconds=0.02):
    n = min(len(signal), int(seconds * RATE))
    signal[-n:] *= np.linspace(1.0, 0.0, n)
    return signal


def glide(f_start, f_end, duration, curve=1.0):
    """Phase of a tone whose pitch moves from f_start to f_end (exponential glide)."""
    n = int(duration * RATE)
    x = (np.arange(n) / max(1, n - 1)) ** curve
    freq = f_start * (f_end / f_start) ** x
    return 2 * math.pi * np.cumsum(freq) / RATE


def bubble(f_start, f_end, duration, decay, partial=0.18):
    """A rising sine with a faint octave: the sound of a bubble coming up."""
    phase = glide(f_start, f_end, duration, curve=0.6)
    tone = np.sin(phase) + partial * np.sin(2 * phase)
    return tail_fade(tone * envelope(len(phase), 0.004, decay), 0.03)


def bell(freq, duration, decay):
    """A soft bell: fundamental with two quieter, faster-decaying inharmonic partials."""
    n = int(duration * RATE)
    t = np.arange(n) / RATE
    tone = np.sin(2 * math.pi * freq * t) * envelope(n, 0.004, decay)
    tone += 0.25 * np.sin(2 * math.pi * freq * 2.76 * t) * envelope(n, 0.004, decay * 0.35)
    tone += 0.10 * np.sin(2 * math.pi * freq * 5.40 * t) * envelope(n, 0.004, decay * 0.2)
    return tail_fade(tone, 0.03)


def place(total, parts):
    """Mixes (start-seconds, signal) parts into one buffer of total seconds."""
    out = np.zeros(int(total * RATE))
    for start, signal in parts:
        i = int(start * RATE)
        j = min(len(out), i + len(signal))
        out[i:j] += signal[: j - i]
    return out


def finish(signal, peak=0.8):
    signal = tail_fade(signal.astype(np.float64))
    return signal * (peak / np.max(np.abs(signal)))


def ready():
    # App ready: three rising bubbles on a major triad, the last one ringing out.
    return finish(place(0.75, [
        (0.00, bubble(392, 523, 0.20, 0.08)),
        (0.11, bubble(494, 659, 0.20, 0.08)),
        (0.22, bubble(587, 784, 0.50, 0.16)),
        (0.22, 0.35 * bell(784, 0.50, 0.18)),
    ]))


def listen_start():
    # Key down: one quick, bright bubble.
    return finish(place(0.14, [(0.0, bubble(620, 980, 0.14, 0.035))]))


def transcription_complete():
    # Text inserted: a two-note rising chime.
    return finish(place(0.45, [
        (0.00, bell(880, 0.20, 0.07)),
        (0.09, bell(1319, 0.36, 0.12)),
    ]))


def no_input():
    # Nothing heard: a soft bubble sinking away, darker than the others.
    phase = glide(520, 300, 0.30, curve=1.0)
    tone = tail_fade((np.sin(phase) + 0.1 * np.sin(2 * phase)) * envelope(len(phase), 0.006, 0.10), 0.03)
    return finish(place(0.32, [(0.0, tone)]), peak=0.7)


def extended80(value):
    """An IEEE 754 80-bit extended float, big-endian, as AIFF stores the sample rate."""
    exponent = int(math.floor(math.log2(value)))
    mantissa = int(value / 2.0 ** exponent * (1 << 63))
    return struct.pack(">HQ", exponent + 16383, mantissa)


def write_aiff(path, samples):
    pcm = np.clip(np.round(samples * 32767), -32768, 32767).astype(">i2").tobytes()
    comm = struct.pack(">hIh", 1, len(samples), 16) + extended80(RATE)
    ssnd = struct.pack(">II", 0, 0) + pcm
    body = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm
    body += b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
    if len(ssnd) % 2:
        body += b"\0"
    path.write_bytes(b"FORM" + struct.pack(">I", len(body)) + body)


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "resources" / "sounds"
    folder.mkdir(parents=True, exist_ok=True)
    cues = {
        "activation": ready(),
        "listen-start": listen_start(),
        "transcription-complete": transcription_complete(),
        "no-input": no_input(),
    }
    for name, samples in cues.items():
        write_aiff(folder / f"{name}.aif", samples)
        print(f"{name}.aif: {len(samples) / RATE:.2f} s")


if __name__ == "__main__":
    main()
