#!/usr/bin/env python3
"""Writes the example audio: four seconds of a small synthesised groove (kick, bass,
chords, hi-hat and a faint 50 Hz mains hum for the notch to remove), 44100 Hz stereo,
16-bit. Only the standard library; the same bytes on every run. The build makes it as
build/examples/beispiel.wav; without OUT.wav it is examples/beispiel.wav.

    python3 examples/make_example_audio.py [OUT.wav]
"""
import math
import struct
import sys
import wave
from pathlib import Path

RATE = 44100
SECONDS = 4.0
BPM = 120
BEAT = 60.0 / BPM
FRAMES = int(RATE * SECONDS)


def noise():
    # A fixed linear congruential generator, so no library version changes the file.
    state = 0x2545F491
    while True:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        yield state / 0x3FFFFFFF - 1.0


def note_hz(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


# Am - F - C - G, one second each.
CHORDS = [(57, 60, 64), (53, 57, 60), (48, 52, 55), (55, 59, 62)]
BASS = [33, 29, 36, 31]


def render():
    left = [0.0] * FRAMES
    right = [0.0] * FRAMES
    chord_len = SECONDS / len(CHORDS)

    # Pads: a few harmonics per note, slow attack, the voices spread across the field.
    for c, chord in enumerate(CHORDS):
        start = int(c * chord_len * RATE)
        end = int((c + 1) * chord_len * RATE)
        for v, midi in enumerate(chord):
            f = note_hz(midi)
            pan = 0.3 + 0.2 * v
            for i in range(start, end):
                t = (i - start) / RATE
                env = min(1.0, t / 0.08) * min(1.0, (end - i) / (0.05 * RATE))
                s = 0.0
                for h in range(1, 7):
                    s += math.sin(2 * math.pi * f * h * t + 0.3 * h) / (h * 1.3)
                s *= 0.045 * env
                left[i] += s * (1 - pan)
                right[i] += s * pan

    # Bass: one note per chord, plucked, in the middle.
    for c, midi in enumerate(BASS):
        f = note_hz(midi)
        start = int(c * chord_len * RATE)
        end = int((c + 1) * chord_len * RATE)
        for i in range(start, end):
            t = (i - start) / RATE
            env = math.exp(-t * 2.2) * min(1.0, t / 0.005)
            s = 0.22 * env * (math.sin(2 * math.pi * f * t) + 0.35 * math.sin(4 * math.pi * f * t))
            left[i] += s
            right[i] += s

    # Kick on every beat: a falling sine with a short click.
    beats = int(SECONDS / BEAT)
    for b in range(beats):
        start = int(b * BEAT * RATE)
        phase = 0.0
        for i in range(start, min(FRAMES, start + int(0.35 * RATE))):
            t = (i - start) / RATE
            f = 45 + 110 * math.exp(-t * 30)
            phase += 2 * math.pi * f / RATE
            s = 0.5 * math.exp(-t * 9) * math.sin(phase)
            left[i] += s
            right[i] += s

    # Hi-hat on the off-beats: short bursts of differenced noise, a little to the right.
    gen = noise()
    for b in range(beats * 2):
        if b % 2 == 0:
            continue
        start = int(b * BEAT / 2 * RATE)
        prev = 0.0
        for i in range(start, min(FRAMES, start + int(0.06 * RATE))):
            t = (i - start) / RATE
            n = next(gen)
            s = 0.12 * math.exp(-t * 70) * (n - prev)
            prev = n
            left[i] += 0.7 * s
            right[i] += s

    # The hum that the example equalization's notch takes out.
    for i in range(FRAMES):
        h = 0.02 * math.sin(2 * math.pi * 50 * i / RATE)
        left[i] += h
        right[i] += h

    # Peak at -3 dBFS, with 10 ms fades at both ends.
    peak = max(max(abs(x) for x in left), max(abs(x) for x in right))
    gain = 10 ** (-3 / 20) / peak
    fade = int(0.01 * RATE)
    for i in range(FRAMES):
        g = gain * min(1.0, i / fade, (FRAMES - 1 - i) / fade)
        left[i] *= g
        right[i] *= g
    return left, right


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("beispiel.wav")
    left, right = render()
    frames = bytearray()
    for l, r in zip(left, right):
        frames += struct.pack("<hh", round(l * 32767), round(r * 32767))
    with wave.open(str(out), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))
    print(f"{out}: {SECONDS:g} s, {RATE} Hz, stereo, 16-bit")


if __name__ == "__main__":
    main()
