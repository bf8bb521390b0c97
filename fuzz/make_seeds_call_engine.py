#!/usr/bin/env python3
"""Writes the seed corpus of the UDP datagram target: report load balancer packets and report
datagrams, direct and through a SOCKS5 relay."""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import *  # noqa: E402,F401,F403

HERE = os.path.dirname(os.path.abspath(__file__))


def relay_v4(ip, port):
    return b"\x00\x00\x00\x01" + socket.inet_pton(socket.AF_INET, ip) + struct.pack(">H", port)


def relay_v6(ip, port):
    return b"\x00\x00\x00\x04" + socket.inet_pton(socket.AF_INET6, ip) + struct.pack(">H", port)


def main():
    servers = u16(2) + wstr(b"192.0.2.10") + u16(2) + u16(9700) + u16(9701) + wstr(b"2001:db8::7") + u16(0)
    join_res = wframe(305, 4, i32(0) + servers)
    join_req = wframe(305, 3, u64(1700000000000))
    report = u16(20 + 5) + u8(3) + u8(5) + u32(17) + u32(1700000000) + u32(3) + u32(42) + b"hello"
    seeds = {
        "join_res": b"\x00" + join_res,
        "join_req": b"\x00" + join_req,
        "join_res_via_relay": b"\x01" + relay_v4("192.0.2.10", 9700) + join_res,
        "join_res_via_relay_v6": b"\x01" + relay_v6("2001:db8::7", 9700) + join_res,
        "relay_header_from_stranger": b"\x03" + relay_v4("192.0.2.10", 9700) + join_res,
        "truncated_res": b"\x00" + join_res[:-3],
        "report_ack": b"\x00" + u16(20) + report[2:20],
        "report": b"\x00" + report,
    }
    write_corpus(os.path.join(HERE, "corpus", "udp_datagram_fuzz"), seeds)


if __name__ == "__main__":
    main()
