#!/usr/bin/env python3
"""Writes the seed corpora of the commons targets: wire frames and read programs, SOCKS5 relay
headers, JSON parameter documents, and DNS answers for "media.example.com"."""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seedlib import *  # noqa: E402,F401,F403

HERE = os.path.dirname(os.path.abspath(__file__))


def address_list(entries):
    out = u16(len(entries))
    for ip, ports in entries:
        out += wstr(ip) + u16(len(ports)) + b"".join(u16(p) for p in ports)
    return out


def join_res():
    return wframe(305, 4, i32(0) + address_list([(b"192.0.2.10", [9700, 9701]), (b"2001:db8::7", [9700])]))


# Read kinds: 0 u8, 1 u16, 2 u32, 3 u64, 4 string, 5 vector<u16>, 6 vector<string>,
# 7 vector<address_info_v2>, 8 vector<u64>, 9 map<u32, string>, 10 set<u16>, 11 count.
def program(kinds, buffer, start=0):
    return bytes([len(kinds), start]) + bytes(kinds) + buffer


def wire_seeds():
    return {
        "join_res": program([1, 1, 1, 2, 7], join_res()),
        "join_res_body": program([2, 7], join_res(), start=6),
        "containers": program([5, 6, 8, 9, 10], u16(2) + u16(1) + u16(2) + u16(2) + wstr(b"a") + wstr(b"bc")
                              + u16(1) + u64(42) + u16(2) + u32(1) + wstr(b"x") + u32(1) + wstr(b"y")
                              + u16(3) + u16(5) + u16(6) + u16(5)),
        "count_too_large": program([11, 0], u16(9) + u32(1)),
        "strings": program([4, 4, 3, 0], wstr(b"hello") + wstr(b"") + u64(7) + u8(1)),
    }


def socks5_seeds():
    frame = wframe(305, 4, i32(0) + address_list([]))
    v4 = b"\x00\x00\x00\x01" + socket.inet_pton(socket.AF_INET, "192.0.2.7") + struct.pack(">H", 9700)
    v6 = b"\x00\x00\x00\x04" + socket.inet_pton(socket.AF_INET6, "2001:db8::1") + struct.pack(">H", 4000)
    return {
        "ipv4": v4 + frame,
        "ipv6": v6 + frame,
        "fragment": b"\x00\x00\x01\x01" + v4[4:] + frame,
        "domain": b"\x00\x00\x00\x03\x07example" + struct.pack(">H", 80),
        "short_ipv6": v6[:12],
    }


def json_seeds():
    return {
        "parameters": b'{"rtc.log_filter":65535,"che.audio":{"enable":true,"codec":"opus"},"list":[1,2]}\x00'
                      b'{"che.audio":{"volume":80},"list":[3],"rtc.log_file":"/tmp/a.log"}',
        "arrays": b'[1,"two",3.5,null,true,{"k":[]}]\x00[false,"x"]',
        "case_and_kinds": b'{"Key":1,"obj":{"a":1}}\x00{"key":"s","OBJ":[1]}',
        "wide_numbers": b'{"big":12345678901234567,"neg":-1e20,"f":0.1,"u":4294967295}\x00{"big":1e70}',
        "nested": b'{"a":{"b":{"c":{"d":[{"e":1}]}}}}\x00{"a":{"b":{"c":{"d":[{"f":2}]}}}}',
    }


def dns_name(name):
    return b"".join(bytes([len(p)]) + p for p in name.split(b".")) + b"\x00"


def dns_answer(qtype, answers, rcode=0, flags=0x8180):
    q = dns_name(b"media.example.com") + struct.pack(">HH", qtype, 1)
    out = struct.pack(">HHHHHH", 0, flags | rcode, 1, len(answers), 0, 0) + q
    for rtype, rdata in answers:
        out += b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata
    return out


def dns_seeds():
    a = lambda ip: (1, socket.inet_pton(socket.AF_INET, ip))
    aaaa = lambda ip: (28, socket.inet_pton(socket.AF_INET6, ip))
    cname = (5, dns_name(b"edge.example.net"))
    return {
        "a_records": b"\x00" + dns_answer(1, [a("0.0.0.0"), a("192.0.2.7")]),
        "aaaa_record": b"\x01" + dns_answer(28, [aaaa("2001:db8::7"), aaaa("::")]),
        "cname_then_a": b"\x00" + dns_answer(1, [cname, a("198.51.100.1")]),
        "nxdomain": b"\x00" + dns_answer(1, [], rcode=3),
        "wrong_type": b"\x01" + dns_answer(28, [a("192.0.2.8")]),
        "truncated": b"\x00" + dns_answer(1, [a("192.0.2.9")])[:-3],
    }


def main():
    write_corpus(os.path.join(HERE, "corpus", "wire_unpacker_fuzz"), wire_seeds())
    write_corpus(os.path.join(HERE, "corpus", "socks5_udp_header_fuzz"), socks5_seeds())
    write_corpus(os.path.join(HERE, "corpus", "json_wrapper_fuzz"), json_seeds())
    write_corpus(os.path.join(HERE, "corpus", "dns_answer_fuzz"), dns_seeds())


if __name__ == "__main__":
    main()
