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


class Bits:
    """H.264 syntax elements, most significant bit first."""

    def __init__(self):
        self.bits = []

    def u(self, n, value):
        self.bits += [(value >> i) & 1 for i in range(n - 1, -1, -1)]
        return self

    def ue(self, value):
        code = value + 1
        length = code.bit_length() - 1
        return self.u(length, 0).u(length + 1, code)

    def rbsp(self):
        bits = self.bits + [1]
        bits += [0] * (-len(bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def nal(ref_idc, nal_type, rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros == 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return b"\x00\x00\x00\x01" + bytes([(ref_idc << 5) | nal_type]) + bytes(out)


def mmco5_units():
    """A hand-made stream (profile 66, two reference frames, POC type 0, MaxFrameNum 16) whose
    P slices carry memory_management_control_operation 5: with one active reference, which the
    reference model follows, and with two, which is followed by frame_num."""
    sps = nal(3, 7, Bits().u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(0).ue(0).ue(2).u(1, 0)
              .ue(39).ue(29).u(1, 1).u(1, 1).u(1, 0).u(1, 0).rbsp())
    pps = nal(3, 8, Bits().ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0)
              .ue(0).ue(0).ue(0).u(1, 0).u(1, 0).u(1, 0).rbsp())

    def slice_(frame_num, lsb, idr=False, refs=1, mmco5=False):
        b = Bits().ue(0).ue(7 if idr else 5).ue(0).u(4, frame_num)
        if idr:
            b.ue(0)
        b.u(4, lsb)
        if not idr:
            b.u(1, 1 if refs > 1 else 0)
            if refs > 1:
                b.ue(refs - 1)
            b.u(1, 0)  # no list modification
        if idr:
            b.u(1, 0).u(1, 0)
        else:
            b.u(1, 1 if mmco5 else 0)
            if mmco5:
                b.ue(5).ue(0)
        b.ue(0).u(8, 0xA5)  # slice_qp_delta, a little slice data
        return nal(3, 5 if idr else 1, b.rbsp())

    one = [sps + pps + slice_(0, 0, idr=True), slice_(1, 2), slice_(2, 4, mmco5=True),
           slice_(1, 2), slice_(2, 4)]
    two = [sps + pps + slice_(0, 0, idr=True), slice_(1, 2), slice_(2, 4, refs=2),
           slice_(3, 6, refs=2, mmco5=True), slice_(1, 2, refs=2), slice_(3, 6, refs=2),
           sps + pps + slice_(0, 0, idr=True), slice_(1, 2, refs=2)]
    return one, two


def main():
    baseline = h264_access_units(frames=4)
    high = h264_access_units(frames=3, profile="high")
    layout = b'{"regions":[{"uid":1,"x":0.5,"y":0.25,"w":0.5,"h":0.5},{"uid":2,"x":0,"y":0,"w":1,"h":1}]}'
    # x264 with three reference frames: IDR pictures at 0 and 20, frame_num counted modulo 16.
    refs3 = h264_access_units(frames=22, extra="ref=3:keyint=20:min-keyint=20:scenecut=0")
    mmco5_one, mmco5_two = mmco5_units()
    seeds = {
        "receive_baseline": b"".join(rec(0, u) for u in baseline),
        # A frame lost, then the hold until the next IDR picture.
        "receive_refs3_lost": b"".join(rec(0, u) for i, u in enumerate(refs3) if i != 3),
        # A FEC skip without a lost frame holds the stream as well.
        "receive_refs3_skip": b"".join(rec(2 if i == 5 else 0, u) for i, u in enumerate(refs3)),
        "receive_mmco5": b"".join(rec(0, u) for u in mmco5_one),
        "receive_refs2_mmco5": b"".join(rec(0, u) for u in mmco5_two),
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
