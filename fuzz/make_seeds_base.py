#!/usr/bin/env python3
"""Writes the seed corpus of the base unpacker target: read programs over pipe packet bodies."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import *  # noqa: E402,F401,F403

HERE = os.path.dirname(os.path.abspath(__file__))

# Read kinds: 0 u8, 1 u16, 2 u32, 3 u64, 4 string, 5 vector<u32>, 6 vector<string>, 7 vector<u8>.
def program(kinds, buffer, copy=False):
    return bytes([len(kinds) | (0x80 if copy else 0)]) + bytes(kinds) + buffer


def main():
    seeds = {
        # A frame's head and a user_joined body: u32 length, u16 uri, u32 uid, string.
        "user_joined": program([2, 1, 2, 4], u32(44) + u16(2) + u32(1001)
                               + bstr(b"/srv/rec/20240101/demo_120000/")),
        # pcm_frame fields.
        "pcm_frame": program([1, 2, 2, 0, 0, 2, 4], u16(4) + u32(7) + u32(5000) + u8(1) + u8(16)
                             + u32(48000) + bstr(pcm_block(32)), copy=True),
        # media_frame_confirm: five vectors of u32.
        "confirm": program([1, 5, 5, 5, 5, 5], u16(17) + bvec32([1, 2]) + bvec32([3, 4])
                           + bvec32([5, 6]) + bvec32([7, 8]) + bvec32([9, 10])),
        "strings": program([6, 7, 3], u32(2) + bstr(b"alpha") + bstr(b"") + u32(3) + b"xyz"
                           + u64(0x0102030405060708)),
        "short_count": program([5, 4], u32(1000) + u32(1)),
    }
    write_corpus(os.path.join(HERE, "corpus", "base_unpacker_fuzz"), seeds)


if __name__ == "__main__":
    main()
