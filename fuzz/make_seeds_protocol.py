#!/usr/bin/env python3
"""Writes the seed corpora of the pipe protocol targets: one frame of every packet class with
the values the recorder and the library send, and streams of them."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import *  # noqa: E402,F401,F403

HERE = os.path.dirname(os.path.abspath(__file__))


def bodies():
    """{name: body} of one packet per class: u16 uri, then its fields."""
    au = h264_access_units(frames=2)
    adts = aac_adts_frames(1)[0]
    pcm = pcm_block(480)
    y, u, v = bytes(range(16)), bytes(4), bytes(4)  # 4x4 picture, strides 4/2/2
    layout = sei_layout(640, 360, [(1001, 0, 0, 1, 1, 0, None, None),
                                   (1002, 0.5, 0.5, 0.5, 0.5, 1, 2, 128)], bg=0x102030, app=b"demo")
    return {
        "leave": u16(1) + u32(4),
        "user_joined": u16(2) + u32(1001) + bstr(b"/srv/rec/20240101/demo_120000/"),
        "user_dropped": u16(3) + u32(1001),
        "pcm_frame": u16(4) + u32(1001) + u32(5000) + u8(1) + u8(16) + u32(48000) + bstr(pcm),
        "yuv_frame": u16(5) + u32(1001) + u32(5000) + u16(4) + u16(4) + u16(4) + u16(2) + u16(2)
        + bstr(y + u + v),
        "recorder_error3": u16(7) + i32(2) + bstr(b"No such file or directory") + u32(3),
        "h264_frame": u16(8) + u32(1001) + u32(5000) + u32(7) + bstr(au[0]),
        "aac_frame": u16(9) + u32(1001) + u32(5000) + bstr(adts),
        "yuv_frame2": u16(10) + u16(90) + u32(1001) + u32(5000) + u16(4) + u16(4) + u16(4) + u16(2)
        + u16(2) + bstr(y + u + v),
        "h264_frame2": u16(11) + u16(0) + u32(1001) + u32(5040) + u32(8) + bstr(au[1]),
        "jpg_frame": u16(12) + u16(180) + u32(1001) + u32(5000) + bstr(jpeg_picture()),
        "parameters": u16(13) + bstr(b'{"rtc.log_filter":65535,"che.video.local.camera_index":0}'),
        "mixing_layout": u16(14) + bstr(layout),
        "user_join_confirm": u16(15) + u32(1001),
        "user_drop_confirm": u16(16) + u32(1001),
        "media_frame_confirm": u16(17) + bvec32([1001, 1002]) + bvec32([10, 20]) + bvec32([1, 2])
        + bvec32([3, 4]) + bvec32([0, 5]),
        "audio_frame_confirm": u16(18) + bvec32([1001, 1002]) + bvec32([10, 20]),
        "video_frame_confirm": u16(19) + bvec32([1001]) + bvec32([1]) + bvec32([2]) + bvec32([3]),
        "channel_rejoined": u16(21) + u32(10001) + bstr(b"demo"),
    }


def main():
    b = bodies()
    write_corpus(os.path.join(HERE, "corpus", "ipc_packets_fuzz"),
                 {name: pipe_frame(body) for name, body in b.items()})
    small = [pipe_frame(b[n]) for n in ("user_joined", "aac_frame", "h264_frame2", "leave")]
    streams = {
        "recorder_stream_1": b"\x00" + b"".join(small),          # byte by byte
        "recorder_stream_64": b"\x06" + b"".join(small),         # 64-byte chunks
        "library_stream": b"\x10" + b"".join(pipe_frame(b[n]) for n in (
            "parameters", "mixing_layout", "user_join_confirm", "media_frame_confirm",
            "audio_frame_confirm", "video_frame_confirm", "leave")),
        "illegal_length": b"\x03" + pipe_frame(b["user_dropped"]) + u32(6) + b"\x01\x00",
        "partial_tail": b"\x02" + pipe_frame(b["user_dropped"]) + pipe_frame(b["pcm_frame"])[:40],
    }
    write_corpus(os.path.join(HERE, "corpus", "pipe_frame_reader_fuzz"), streams)


if __name__ == "__main__":
    main()
