#!/usr/bin/env python3
"""Writes the seed corpus of the media engine's H.264 parser target: x264 access units sent
through every operation, and layout JSON texts."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import *  # noqa: E402,F401,F403

HERE = os.path.dirname(os.path.abspath(__file__))


def rec(op, data, scale=20):
    return u8((scale << 3) | op) + u16(len(data)) + data


def main():
    baseline = h264_access_units(frames=4)
    high = h264_access_units(frames=3, profile="high")
    layout = b'{"regions":[{"uid":1,"x":0.5,"y":0.25,"w":0.5,"h":0.5},{"uid":2,"x":0,"y":0,"w":1,"h":1}]}'
    seeds = {
        "receive_baseline": b"".join(rec(0, u) for u in baseline),
        "receive_high": b"".join(rec(1, u) for u in high),
        "send_rewrite": b"".join(rec(3, u) for u in baseline),
        "sei_and_user_data": rec(6, b"user-data") + rec(3, baseline[0]) + rec(4, baseline[1])
        + rec(5, baseline[0]) + rec(0, baseline[0]) + rec(5, baseline[1]),
        "headers_split": rec(5, high[0]) + rec(6, high[0]) + rec(6, baseline[1]),
        "layout_json": rec(7, layout, scale=31) + rec(7, layout, scale=2),
        "tight_capacity": rec(3, baseline[0], scale=8) + rec(3, baseline[1], scale=1),
    }
    write_corpus(os.path.join(HERE, "corpus", "h264_parser_fuzz"), seeds)


if __name__ == "__main__":
    main()
