#!/usr/bin/env python3
"""Writes the seed corpora of the library targets: packet sequences a recorder sends, and host
mixing layouts."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import *  # noqa: E402,F401,F403

HERE = os.path.dirname(os.path.abspath(__file__))


def record(body):
    return u16(len(body)) + body


def yuv2(uid, w, h, ys, us, vs, data):
    return u16(10) + u16(0) + u32(uid) + u32(6000) + u16(w) + u16(h) + u16(ys) + u16(us) + u16(vs) + bstr(data)


def receive_seeds():
    au = h264_access_units(frames=2)
    adts = aac_adts_frames(2)
    joined = u16(2) + u32(1001) + bstr(b"/srv/rec/20240101/demo_120000/")
    return {
        "raw_frames": b"".join(record(b) for b in [
            joined,
            u16(4) + u32(1001) + u32(5000) + u8(1) + u8(16) + u32(48000) + bstr(pcm_block(480)),
            yuv2(1001, 4, 4, 4, 2, 2, bytes(24)),
            u16(5) + u32(1001) + u32(5010) + u16(2) + u16(2) + u16(2) + u16(1) + u16(1) + bstr(bytes(6)),
            u16(3) + u32(1001),
        ]),
        "encoded_frames": b"".join(record(b) for b in [
            joined,
            u16(11) + u16(90) + u32(1001) + u32(5000) + u32(1) + bstr(au[0]),
            u16(8) + u32(1001) + u32(5040) + u32(2) + bstr(au[1]),
            u16(9) + u32(1001) + u32(5000) + bstr(adts[0]),
            u16(12) + u16(0) + u32(1001) + u32(5000) + bstr(jpeg_picture()),
            u16(7) + i32(-3) + bstr(b"join failed") + u32(3),
            u16(1) + u32(4),
            u16(4) + u32(1001) + u32(5000) + u8(1) + u8(16) + u32(48000) + bstr(pcm_block(8)),
        ]),
        # The media servers lost and the recorder back in the channel (an empty name, then one).
        "lost_and_back": b"".join(record(b) for b in [
            u16(7) + i32(14008) + bstr(b"Lost the connection to the media servers") + u32(1),
            u16(21) + u32(10001) + bstr(b""),
            u16(21) + u32(10001) + bstr(b"demo"),
        ]),
        # Planes that need more bytes than the frame carries.
        "short_yuv": record(joined) + record(yuv2(1001, 640, 360, 640, 320, 320, bytes(100))),
    }


def layout(width, height, flags, colour, app, regions):
    out = i32(width) + i32(height) + u8(flags) + u8(len(colour)) + colour + u16(len(app)) + app
    out += u8(len(regions))
    for uid, x, y, w, h, z, alpha, mode in regions:
        out += u32(uid) + f64(x) + f64(y) + f64(w) + f64(h) + i32(z) + f64(alpha) + i32(mode)
    return out


def layout_seeds():
    nan = float("nan")
    inf = float("inf")
    return {
        "two_users": layout(640, 360, 3, b"#1a2b3c", b"demo", [
            (1001, 0.0, 0.0, 1.0, 1.0, 0, 1.0, 0), (1002, 0.75, 0.75, 0.25, 0.25, 1, 0.5, 1)]),
        "unset_fields": layout(0, -5, 1, b"1a2b3c", b"", [(7, 0.1, 0.2, 0.3, 0.4, 0, 0.0, 2)]),
        "odd_values": layout(1920, 1080, 2, b"", b"\x00app", [
            (0xFFFFFFFF, nan, inf, -inf, 1e300, -3, nan, -1), (5, -0.5, 2.0, 0.5, 0.5, 9, 7.0, 0)]),
        "no_regions": layout(320, 240, 4, b"#000000", b"", [(1, 0, 0, 1, 1, 0, 1, 0)]),
    }


def main():
    write_corpus(os.path.join(HERE, "corpus", "library_receive_fuzz"), receive_seeds())
    write_corpus(os.path.join(HERE, "corpus", "layout_encoder_fuzz"), layout_seeds())


if __name__ == "__main__":
    main()
