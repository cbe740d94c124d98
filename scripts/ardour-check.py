#!/usr/bin/env python3
"""Helpers of scripts/ardour-check.sh (Python 3, standard library only):

  ardour-check.py audio OUT.wav
      writes the test audio: 3 s of 48 kHz stereo 32-bit float, the same bytes on every run
  ardour-check.py scan CACHE_FOLDER
      checks the VST3 cache that Ardour's scanner wrote: one class ORVELKAM by Tanvik, EQ|Fx
  ardour-check.py params LUA_LOG PARAMETER=VALUE...
      checks the parameter list that scripts/ardour-session.lua printed (names, ranges,
      defaults), and the values it set
  ardour-check.py place SESSION.ardour AUDIO.wav
      puts AUDIO.wav as one region at 0 on the session's only track and makes the session
      range the region's length (Ardour's Lua tool cannot import audio)
  ardour-check.py state SESSION.ardour OUT
      writes the plug-in state that Ardour saved in the session (the bytes of getState)
  ardour-check.py compare ARDOUR.wav OURS.wav LIMIT
      compares two float WAV files sample by sample and prints the largest difference

Each command exits 1 with a line starting "FAILED:" when the check fails.
"""
import base64
import glob
import math
import os
import shutil
import struct
import sys
import xml.etree.ElementTree as ET

RATE = 48000
FRAMES = 3 * RATE
# Ardour 7 stores times as superclock ticks, 282240000 a second ("a" + ticks).
SUPERCLOCK = 282240000


def fail(why):
    print("FAILED: " + why)
    sys.exit(1)


# ---------------------------------------------------------------------------
# WAV files: 32-bit float, interleaved


def write_float_wav(path, channels):
    frames = len(channels[0])
    data = struct.pack("<%df" % (frames * len(channels)), *(s for frame in zip(*channels) for s in frame))
    fmt = struct.pack("<HHIIHH", 3, len(channels), RATE, RATE * 4 * len(channels), 4 * len(channels), 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_float_wav(path):
    """(rate, list of channels) of a 32-bit float WAV, plain or WAVE_FORMAT_EXTENSIBLE."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        fail("%s is no WAV file" % path)
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        body = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = body
        elif tag == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        fail("%s has no fmt or data chunk" % path)
    tag, count, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE:
        tag = struct.unpack("<H", fmt[24:26])[0]
    if tag != 3 or bits != 32:
        fail("%s is not 32-bit float (format %d, %d bits)" % (path, tag, bits))
    samples = struct.unpack("<%df" % (len(data) // 4), data[:len(data) // 4 * 4])
    return rate, [samples[c::count] for c in range(count)]


def make_audio(out):
    # Noise from a fixed generator, a logarithmic sweep over the whole band, two tones and
    # a few clicks: every band of the equalization has something to act on, and the two
    # channels differ so that a swap shows.
    state = 0x1234567

    def noise():
        nonlocal state
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        return state / 0x3FFFFFFF - 1.0

    left, right = [], []
    k = math.log(20000.0 / 20.0)
    seconds = FRAMES / RATE
    for n in range(FRAMES):
        t = n / RATE
        sweep = math.sin(2 * math.pi * 20.0 * seconds / k * (math.exp(t / seconds * k) - 1.0))
        left.append(0.15 * noise() + 0.2 * sweep)
        click = 0.5 if n % 12000 == 0 else 0.0
        right.append(0.1 * noise() + 0.15 * math.sin(2 * math.pi * 220.0 * t) +
                     0.1 * math.sin(2 * math.pi * 3150.0 * t) + click)
    write_float_wav(out, [left, right])


# ---------------------------------------------------------------------------
# checks


def check_scan(cache_folder):
    files = glob.glob(os.path.join(cache_folder, "ardour7", "vst", "*.v3i"))
    if len(files) != 1:
        fail("Ardour's VST3 scanner left %d cache files in %s, not one" % (len(files), cache_folder))
    classes = ET.parse(files[0]).getroot().findall("VST3Info")
    if len(classes) != 1:
        fail("the scanner lists %d classes, not one" % len(classes))
    info = classes[0].attrib
    expected = {"name": "ORVELKAM", "vendor": "Tanvik", "category": "EQ|Fx", "n_inputs": "2", "n_outputs": "2"}
    wrong = ["%s=%r (want %r)" % (k, info.get(k), v) for k, v in expected.items() if info.get(k) != v]
    if wrong:
        fail("the scanner lists " + ", ".join(wrong))
    print("scanner: %s by %s, %s, version %s, %s in / %s out" %
          (info["name"], info["vendor"], info["category"], info.get("version"), info["n_inputs"], info["n_outputs"]))


# What Ardour shows of each automatable parameter: plain range, default, toggle, integer
# steps. "Datei laden" is not automatable, and Ardour leaves it out.
STANDARD_FREQUENZ = [63, 125, 250, 500, 1000, 2000, 4000, 8000]
PARAMETERS = [(name % b, lower, upper, default, toggled, stepped)
              for b, f in zip(range(1, 9), STANDARD_FREQUENZ)
              for name, lower, upper, default, toggled, stepped in [
                  ("Band %d Art", 0, 5, 0, "0", "1"),
                  ("Band %d Frequenz", 20, 20000, f, "0", "0"),
                  ("Band %d Verstärkung", -24, 24, 0, "0", "0"),
                  ("Band %d Güte", 0.1, 30, 1, "0", "0"),
                  ("Band %d ein", 0, 1, 1, "1", "0")]] + [("Ausgang", -24, 12, 0, "0", "0")]


def check_params(log, settings):
    params, values = [], {}
    for line in open(log, encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if fields[0] == "param":
            params.append(fields[2:])
        elif fields[0] == "set":
            values[fields[1]] = float(fields[2])
    names = [p[0] for p in params]
    expected = [p[0] for p in PARAMETERS]
    if names != expected:
        missing = [p for p in expected if p not in names]
        extra = [p for p in names if p not in expected]
        fail("Ardour lists %d parameters, not the 41 automatable ones in order (missing %s, extra %s)" %
             (len(names), missing, extra))
    for got, want in zip(params, PARAMETERS):
        # name, lower, upper, default, toggled, integer steps, enumeration, value
        numbers = [float(x) for x in got[1:4]]
        # Ardour computes the plain values from normalized ones in single precision.
        close = all(abs(x - y) <= 1e-6 * max(1.0, abs(y)) for x, y in zip(numbers, want[1:4]))
        if not close or got[4] != want[4] or got[5] != want[5]:
            fail("Ardour shows %s as range %s..%s, default %s, toggle %s, integer steps %s; want %s" %
                 (got[0], got[1], got[2], got[3], got[4], got[5], want[1:]))
    for setting in settings:
        name, value = setting.split("=", 1)
        got = values.get(name)
        # Ardour keeps a VST3 value normalized in single precision.
        if got is None or abs(got - float(value)) > 1e-6 * max(1.0, abs(float(value))):
            fail("after setting %s Ardour reads %s" % (setting, got))
    print("Ardour lists the 41 automatable parameters with their ranges and defaults; the %d values set read back" %
          len(settings))


# ---------------------------------------------------------------------------
# the audio region


def place(session_file, audio):
    tree = ET.parse(session_file)
    root = tree.getroot()
    _, channels = read_float_wav(audio)
    frames = len(channels[0])
    length = "a%d" % (frames * SUPERCLOCK // RATE)
    name = os.path.basename(audio)
    stem = os.path.splitext(name)[0]

    # Ardour finds a session's own sources in interchange/NAME/audiofiles.
    folder = os.path.dirname(os.path.abspath(session_file))
    audiofiles = glob.glob(os.path.join(folder, "interchange", "*", "audiofiles"))
    if len(audiofiles) != 1:
        fail("the session has no single interchange/*/audiofiles folder")
    shutil.copyfile(audio, os.path.join(audiofiles[0], name))

    next_id = int(root.get("id-counter"))

    def new_id():
        nonlocal next_id
        next_id += 1
        return str(next_id)

    sources = root.find("Sources")
    source_ids = []
    for c in range(len(channels)):
        source_ids.append(new_id())
        ET.SubElement(sources, "Source", {
            "name": name, "type": "audio", "flags": "", "id": source_ids[-1], "captured-for": "",
            "take-id": "", "channel": str(c), "origin": "", "gain": "1"})

    def region(parent, region_name, whole_file):
        attributes = {
            "name": region_name, "id": new_id(), "type": "audio", "start": "a0", "length": length + "@a0",
            "whole-file": whole_file, "automatic": "0", "import": "0", "external": "0", "muted": "0",
            "opaque": "1", "locked": "0", "hidden": "0", "layering-index": "0", "scale-amplitude": "1",
            # no fades and no envelope: the region plays the file's samples unchanged
            "envelope-active": "0", "default-fade-in": "0", "default-fade-out": "0",
            "fade-in-active": "0", "fade-out-active": "0", "channels": str(len(channels))}
        for c, sid in enumerate(source_ids):
            attributes["source-%d" % c] = sid
            attributes["master-source-%d" % c] = sid
        ET.SubElement(parent, "Region", attributes)

    region(root.find("Regions"), stem, "1")
    playlists = root.find("Playlists").findall("Playlist")
    if len(playlists) != 1:
        fail("the session has %d playlists, not the one of its track" % len(playlists))
    region(playlists[0], stem + ".1", "0")

    locations = root.find("Locations")
    ET.SubElement(locations, "Location", {
        "id": new_id(), "name": "session", "start": "a0", "end": length, "flags": "IsSessionRange",
        "locked": "0", "timestamp": "0", "cue": "0"})
    root.set("id-counter", str(next_id + 1))
    tree.write(session_file, encoding="UTF-8", xml_declaration=True)
    print("placed %s (%d frames, %d channels) on the track" % (name, frames, len(channels)))


def state(session_file, out):
    """Writes the plug-in state that Ardour saved in the session: its VST3 chunk holds the
    component's and the controller's state, which must be the same bytes."""
    chunks = [c.text for c in ET.parse(session_file).getroot().iter("chunk")]
    if len(chunks) != 1:
        fail("the session holds %d VST3 chunks, not one" % len(chunks))
    data = base64.b64decode(chunks[0])
    # "VST3", version, the class id in 32 hex digits, the offset of the list of parts
    if data[:4] != b"VST3" or len(data) < 48:
        fail("the session's VST3 chunk does not start with a VST3 header")
    list_at = struct.unpack("<q", data[40:48])[0]
    if data[list_at:list_at + 4] != b"List":
        fail("the session's VST3 chunk has no list of parts")
    count = struct.unpack("<i", data[list_at + 4:list_at + 8])[0]
    parts = {}
    for k in range(count):
        at = list_at + 8 + 20 * k
        offset, size = struct.unpack("<qq", data[at + 4:at + 20])
        parts[data[at:at + 4]] = data[offset:offset + size]
    if b"Comp" not in parts:
        fail("the session's VST3 chunk has no component state")
    if parts.get(b"Cont", parts[b"Comp"]) != parts[b"Comp"]:
        fail("Ardour saved different states for the component and the controller")
    with open(out, "wb") as f:
        f.write(parts[b"Comp"])
    print("the session holds the plug-in's state: %d bytes, the same from component and controller" %
          len(parts[b"Comp"]))


def compare(ardour, ours, limit):
    rate_a, a = read_float_wav(ardour)
    rate_o, o = read_float_wav(ours)
    if rate_a != RATE or rate_o != RATE:
        fail("sample rates %d (Ardour) and %d (ours), not %d" % (rate_a, rate_o, RATE))
    if len(a) != len(o) or len(a[0]) != len(o[0]):
        fail("Ardour wrote %d channels of %d frames, ours has %d of %d" % (len(a), len(a[0]), len(o), len(o[0])))
    worst, where, peak = 0.0, (0, 0), 0.0
    for c in range(len(a)):
        for n, (x, y) in enumerate(zip(a[c], o[c])):
            d = abs(x - y)
            peak = max(peak, abs(y))
            if d > worst or math.isnan(d):
                worst, where = d, (c, n)
    at = "bit-identical" if worst == 0 else "channel %d, frame %d" % where
    print("largest sample difference %.3g (%s; peak %.3g, limit %g), %d channels of %d frames" %
          (worst, at, peak, limit, len(a), len(a[0])))
    if not worst <= limit:
        fail("Ardour's render differs from ours by %.3g at channel %d, frame %d (Ardour %.9g, ours %.9g)" %
             (worst, where[0], where[1], a[where[0]][where[1]], o[where[0]][where[1]]))


def main(argv):
    commands = {
        "audio": (1, lambda a: make_audio(a[0])),
        "scan": (1, lambda a: check_scan(a[0])),
        "params": (None, lambda a: check_params(a[0], a[1:])),
        "place": (2, lambda a: place(a[0], a[1])),
        "state": (2, lambda a: state(a[0], a[1])),
        "compare": (3, lambda a: compare(a[0], a[1], float(a[2]))),
    }
    if len(argv) < 2 or argv[1] not in commands:
        print(__doc__)
        return 2
    count, run = commands[argv[1]]
    if (count is not None and len(argv) - 2 != count) or len(argv) < 3:
        print(__doc__)
        return 2
    run(argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
