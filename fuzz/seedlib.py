"""Helpers of the seed scripts (fuzz/make_seeds_<group>.py): little-endian packing in the
project's wire formats, writing a corpus folder, and real H.264, VP8 and PCM media made with the
ffmpeg command-line tool (x264 and libvpx behind it), as the tests make theirs."""

import math
import os
import shutil
import struct
import subprocess
import tempfile


def u8(v): return struct.pack("<B", v & 0xFF)
def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def u64(v): return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
def i32(v): return struct.pack("<i", v)
def f64(v): return struct.pack("<d", v)


# Base runtime and pipe protocol: u32 counts in front of strings and vectors.
def bstr(b): return u32(len(b)) + b
def bvec32(values): return u32(len(values)) + b"".join(u32(v) for v in values)
def pipe_frame(body):
    """A pipe frame: u32 total length, then the body (uri and fields)."""
    return u32(len(body) + 4) + body


# RTC wire: u16 counts.
def wstr(b): return u16(len(b)) + b
def wframe(server_type, uri, body):
    return u16(6 + len(body)) + u16(server_type) + u16(uri) + body


def write_corpus(folder, seeds):
    """Replaces the corpus folder's seeds with {name: bytes}."""
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        if old.startswith("seed-"):
            os.remove(os.path.join(folder, old))
    for name, data in sorted(seeds.items()):
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)
    print("%s: %d seeds" % (folder, len(seeds)))


def _ffmpeg(args, out_name):
    tool = shutil.which("ffmpeg")
    if not tool:
        raise SystemExit("ffmpeg is needed to make media seeds")
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, out_name)
        subprocess.run([tool, "-hide_banner", "-loglevel", "error", "-y"] + args + [out], check=True)
        with open(out, "rb") as f:
            return f.read()


def nal_units(stream):
    """Splits an Annex-B stream into NAL units (without start codes)."""
    starts = []
    i = 0
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(stream)
        unit = stream[s:end]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        units.append(unit)
    return units


def h264_access_units(frames=4, size="64x48", profile="baseline", extra=""):
    """Annex-B access units of x264, each with 4-byte start codes; SPS and PPS before every key
    frame, as the media engine hands them on."""
    params = "repeat-headers=1:aud=1:keyint=3" + (":" + extra if extra else "")
    stream = _ffmpeg(["-f", "lavfi", "-i", "testsrc=size=%s:rate=15" % size, "-frames:v", str(frames),
                      "-c:v", "libx264", "-profile:v", profile, "-pix_fmt", "yuv420p",
                      "-x264-params", params, "-bsf:v", "h264_mp4toannexb", "-f", "h264"], "out.h264")
    units = []
    for nal in nal_units(stream):
        if nal and nal[0] & 0x1F == 9:  # access unit delimiter: a new unit
            units.append(b"")
            continue
        if not units:
            units.append(b"")
        units[-1] += b"\x00\x00\x00\x01" + nal
    return [u for u in units if u]


def vp8_frames(frames=4, size="64x48"):
    """VP8 frames of libvpx as (data, is_key)."""
    ivf = _ffmpeg(["-f", "lavfi", "-i", "testsrc=size=%s:rate=15" % size, "-frames:v", str(frames),
                   "-c:v", "libvpx", "-g", "3", "-f", "ivf"], "out.ivf")
    out = []
    at = struct.unpack_from("<H", ivf, 6)[0]  # header length
    while at + 12 <= len(ivf):
        n = struct.unpack_from("<I", ivf, at)[0]
        data = ivf[at + 12:at + 12 + n]
        out.append((data, (data[0] & 1) == 0))
        at += 12 + n
    return out


def pcm_block(samples=480, freq=440.0, rate=48000, start=0):
    """16-bit mono PCM: a sine tone."""
    return b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * freq * (start + i) / rate)))
                    for i in range(samples))


def aac_adts_frames(frames=3):
    """ADTS frames of FFmpeg's AAC encoder, 48 kHz mono."""
    stream = _ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "1",
                      "-frames:a", str(frames + 2), "-c:a", "aac", "-f", "adts"], "out.aac")
    out = []
    at = 0
    while at + 7 <= len(stream):
        n = ((stream[at + 3] & 3) << 11) | (stream[at + 4] << 3) | (stream[at + 5] >> 5)
        if n < 7:
            break
        out.append(stream[at:at + n])
        at += n
    return out[:frames]


def jpeg_picture(size="32x24"):
    return _ffmpeg(["-f", "lavfi", "-i", "testsrc=size=%s" % size, "-frames:v", "1",
                    "-c:v", "mjpeg", "-f", "image2"], "out.jpg")


# Thrift compact protocol, enough for the SEI layout (tavro.rtc.sei.VideoCompositingLayout).
def _varint(v):
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def _zz32(v): return _varint(((v << 1) ^ (v >> 31)) & 0xFFFFFFFF)
def _zz64(v): return _varint(((v << 1) ^ (v >> 63)) & 0xFFFFFFFFFFFFFFFF)


def _field(delta, ctype): return bytes([(delta << 4) | ctype])


def sei_layout(width, height, regions, bg=None, app=None, ts=0):
    """SEI layout payload: u16 total length, encoding 1, 0, then the compact struct. regions:
    (uid, x, y, w, h, render_mode, zorder or None, alpha or None) with fractions as floats."""
    canvas = _field(1, 5) + _zz32(width) + _field(1, 5) + _zz32(height)
    if bg is not None:
        canvas += _field(1, 5) + _zz32(bg)
    canvas += b"\x00"
    body = _field(1, 12) + canvas
    body += _field(1, 9)
    body += bytes([(len(regions) << 4) | 12]) if len(regions) < 15 else bytes([0xFC]) + _varint(len(regions))
    for uid, x, y, w, h, mode, z, alpha in regions:
        r = _field(1, 5) + _zz32(struct.unpack("<i", struct.pack("<I", uid))[0])
        for v in (x, y, w, h):
            r += _field(1, 5) + _zz32(int(v * 65536))
        r += _field(1, 5) + _zz32(mode)
        last = 6
        if z is not None:
            r += _field(7 - last, 5) + _zz32(z)
            last = 7
        if alpha is not None:
            r += _field(8 - last, 5) + _zz32(alpha)
        body += r + b"\x00"
    body += _field(1, 6) + _zz64(ts)
    if app is not None:
        body += _field(1, 8) + _varint(len(app)) + app
    body += b"\x00"
    total = len(body) + 4
    return u16(total) + bytes([1, 0]) + body


LAYOUT_TAG = b"pelua9a427d1zorq"


def tagged_layout(text):
    """Tagged JSON layout document: the tag, the text's length (16 bits, high byte first), the text."""
    return LAYOUT_TAG + struct.pack(">H", len(text) & 0xFFFF) + text
