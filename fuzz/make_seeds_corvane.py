#!/usr/bin/env python3
"""Writes the seed corpora of the recorder targets: x264 access units (several profiles and
picture shapes), libvpx VP8 frames, PCM audio, and mixing layouts in both encodings."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import *  # noqa: E402,F401,F403

HERE = os.path.dirname(os.path.abspath(__file__))


def rec(op, data=b"", step=66, frame_type=0, dims=0):
    """One record of media_file_harness.h."""
    return u8(op) + u8(step) + u8(frame_type) + u8(dims) + u16(len(data)) + data


def key(au):
    return au[4] & 0x1F == 7  # starts with a sequence parameter set


def h264_variants():
    return {
        "baseline": h264_access_units(frames=3),
        "high_cropped": h264_access_units(frames=2, size="66x50", profile="high"),
        "high_scaling": h264_access_units(frames=2, profile="high", extra="cqm=jvt"),
        "interlaced": h264_access_units(frames=2, profile="high", extra="interlaced=1"),
        "high444": h264_access_units(frames=1, profile="high444"),
    }


def h264_seeds(variants):
    seeds = {}
    for name, units in variants.items():
        for i, au in enumerate(units):
            seeds["%s_%d" % (name, i)] = au
    return seeds


def video_records(units, op=0):
    return b"".join(rec(op, au, frame_type=2 if key(au) else 1) for au in units)


def media_h264_seeds(variants):
    base = variants["baseline"]
    return {
        "one_file": b"\x00" + video_records(base),
        "mixed_mode": b"\x01" + video_records(base, op=2),
        "size_change": b"\x00" + video_records(base[:2]) + video_records(variants["high_cropped"], op=1),
        "rotate_mute_stop": b"\x00" + video_records(base[:2]) + rec(5, frame_type=1) + rec(6, frame_type=1)
        + video_records(base[1:2]) + rec(6, frame_type=0) + video_records(base[2:]) + rec(7)
        + video_records(base[:1], op=3),
        "not_video": b"\x00" + rec(4, base[0], frame_type=2) + video_records(base[:1]),
    }


# A VP8 key frame's tag, start code and 14-bit sizes naming 16383x16383, and nothing else.
OVERSIZED_VP8_KEY = bytes([0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0xFF, 0x3F, 0xFF, 0x3F])


def media_webm_seeds():
    frames = vp8_frames(frames=4)

    def recs_of(chosen):
        return b"".join(rec(0, d, frame_type=2 if k else 1, dims=0x11) for d, k in chosen)

    recs = recs_of(frames)
    return {
        "one_file": b"\x00" + recs,
        "size_change": b"\x00" + recs + b"".join(rec(1, d, frame_type=2 if k else 1, dims=0x21)
                                                 for d, k in frames[:2]),
        "no_size_rotate_stop": b"\x00" + rec(0, frames[0][0], frame_type=2) + rec(2, frame_type=1)
        + rec(0, frames[1][0], frame_type=1) + rec(3) + rec(0, frames[2][0], frame_type=1)
        + rec(0, frames[3][0], frame_type=2),
        # Ten bytes naming 16383x16383 in their own key-frame header (op 1 reads it), before and
        # inside a recording, with the delta frames after it.
        "oversized_key_frame": b"\x00" + rec(1, OVERSIZED_VP8_KEY, frame_type=2) + recs_of(frames[:2])
        + rec(1, OVERSIZED_VP8_KEY, frame_type=2) + recs_of(frames[2:]) + recs_of(frames[:1]),
    }


def media_aac_seeds():
    blocks = [pcm_block(480, start=480 * i) for i in range(6)]
    audio = b"".join(rec(0, b, step=10) for b in blocks)
    units = h264_access_units(frames=2)
    return {
        "aac_file": b"\x00" + rec(4) + audio + rec(5),
        "library_frames": b"\x00" + b"".join(rec(3, b, step=10) for b in blocks),
        "mixed_mp4": b"\x01" + rec(4) + audio[:len(audio) // 2] + rec(6, units[0], frame_type=2)
        + audio[len(audio) // 2:] + rec(6, units[1], frame_type=1) + rec(7) + audio,
        "odd_blocks": b"\x00" + rec(4) + rec(0, blocks[0][:7]) + rec(1, blocks[1] * 3) + rec(2, b"")
        + rec(3, blocks[2] + blocks[3] + blocks[4] + blocks[5]),
    }


def layout_blob_seeds():
    two = [(1001, 0, 0, 1, 1, 0, None, None), (1002, 0.75, 0.75, 0.25, 0.25, 1, 2, 200)]
    return {
        "sei_two_users": sei_layout(640, 360, two, bg=0x102030, app=b"demo", ts=1700000000000),
        "sei_unsorted": sei_layout(1280, 720, [(3, 0.5, 0, 0.5, 1, 0, 5, None),
                                               (4, 0, 0, 0.5, 1, 0, 1, 0)]),
        "sei_no_regions": sei_layout(320, 240, []),
        "sei_out_of_range": sei_layout(320, 240, [(9, -1, 2, 3, -4, 7, -2, 999)]),
        "tagged": tagged_layout(b'{"mid":"1001","has":[{"id":"1002","x":0.5,"y":0.5,"w":0.5,"h":0.5},'
                                b'{"id":1003,"x":0,"y":0,"w":0.25,"h":0.25}],"ver":"20161209","ts":1}'),
        "tagged_hex_mid": tagged_layout(b'{"mid":"0x3e9","has":[]} // a comment'),
        "tagged_bad": tagged_layout(b'{"mid":1001,"has":{}}'),
        "tagged_empty": tagged_layout(b""),
    }


def main():
    variants = h264_variants()
    write_corpus(os.path.join(HERE, "corpus", "h264_bitstream_fuzz"), h264_seeds(variants))
    write_corpus(os.path.join(HERE, "corpus", "media_file_h264_fuzz"), media_h264_seeds(variants))
    write_corpus(os.path.join(HERE, "corpus", "media_file_webm_fuzz"), media_webm_seeds())
    write_corpus(os.path.join(HERE, "corpus", "media_file_aac_fuzz"), media_aac_seeds())
    write_corpus(os.path.join(HERE, "corpus", "layout_blob_fuzz"), layout_blob_seeds())


if __name__ == "__main__":
    main()
