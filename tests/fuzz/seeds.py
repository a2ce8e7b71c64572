#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (tests/fuzz/corpus/<target>/): a few small,
realistic inputs each, so every run starts from what the parsers really meet. Run it
again after changing a seed here; the fuzzers' own finds are not kept in the corpus."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ── HTTP request heads (first byte: 0 default limits, 1 small ones) ──
heads = {
    "page": "\0GET / HTTP/1.1\r\nHost: 127.0.0.1:43117\r\nAccept: */*\r\n\r\n",
    "api": "\0POST /api/Series HTTP/1.1\r\nHost: localhost:43117\r\nAuthorization: Bearer "
    + "ab" * 32 + "\r\nOrigin: http://localhost:43117\r\nContent-Length: 20\r\n\r\n"
    + '["latency_gw", 60]',
    "down": "\1GET /agent/v1/down?bytes=1000000&n=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "chunked": "\0POST /agent/v1/up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
    "folded": "\0GET / HTTP/1.1\r\nX-A: a\r\n b\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n",
    "bare_lf": "\1\r\nGET /x HTTP/1.1\nHost: x\n\n",
}
for k, v in heads.items():
    write("http_head", k, v)

# ── API calls: the operation's name, a line feed, the body ──
calls = {
    "series": 'Series\n["latency_gateway", 60]',
    "add_app": 'AddCustomApp\n[{"name":"Mail","host":"mail.example.com","type":"tcp","port":993}]',
    "pause": "Pause\n[1.5]",
    "troubleshoot": 'StartTroubleshoot\n["https://example.com/", true]',
    "status": "Status\n",
    "add_path": 'AddPath\n["example.com","udp",33434]',
    "export": "ExportReport\n[60,false]",
    "events_big": "Events\n[18446744073709551615]",
    "not_array": 'Hops\n{"a":1}',
}
for k, v in calls.items():
    write("api_args", k, v)


# ── netlink (first byte: 0 routes, 1 links, 2 framing, 3 nl80211 attributes) ──
def nlmsg(type_, payload, seq=1, pid=1234, flags=2):
    return struct.pack("<IHHII", 16 + len(payload), type_, flags, seq, pid) + pad(payload)


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(type_, value):
    return pad(struct.pack("<HH", 4 + len(value), type_) + value)


RTM_NEWROUTE, RTM_NEWLINK, NLMSG_DONE, NLMSG_ERROR = 24, 16, 3, 2
done = nlmsg(NLMSG_DONE, struct.pack("<i", 0))
rtmsg4 = struct.pack("<BBBBBBBBI", 2, 0, 0, 0, 254, 3, 0, 1, 0)
default4 = nlmsg(RTM_NEWROUTE, rtmsg4 + attr(15, struct.pack("<I", 254)) + attr(6, struct.pack("<I", 100))
                 + attr(5, bytes([192, 168, 1, 1])) + attr(4, struct.pack("<I", 2)))
rtmsg6 = struct.pack("<BBBBBBBBI", 10, 0, 0, 0, 254, 9, 0, 1, 0)
nexthops = b"".join(struct.pack("<HBBi", 8 + 20, 0, 0, i) + attr(5, bytes([0xfe, 0x80] + [0] * 13 + [i]))
                    for i in (2, 3))
multipath6 = nlmsg(RTM_NEWROUTE, rtmsg6 + attr(15, struct.pack("<I", 254)) + attr(9, nexthops))
net4 = nlmsg(RTM_NEWROUTE, struct.pack("<BBBBBBBBI", 2, 24, 0, 0, 254, 2, 253, 1, 0)
             + attr(1, bytes([192, 168, 1, 0])) + attr(4, struct.pack("<I", 2)))
write("netlink", "routes4", b"\0" + default4 + net4 + done)
write("netlink", "routes6_multipath", b"\0" + multipath6 + done)
ifinfo = lambda idx, typ, flags: struct.pack("<BBHiII", 0, 0, typ, idx, flags, 0)
links = (nlmsg(RTM_NEWLINK, ifinfo(1, 772, 0x49) + attr(3, b"lo\0"))
         + nlmsg(RTM_NEWLINK, ifinfo(2, 1, 0x11043) + attr(3, b"eth0\0"))
         + nlmsg(RTM_NEWLINK, ifinfo(5, 65534, 0x10d1) + attr(3, b"wg0\0")
                 + attr(18, attr(1, b"wireguard\0"))) + done)
write("netlink", "links", b"\1" + links)
write("netlink", "error", b"\0" + nlmsg(NLMSG_ERROR, struct.pack("<i", -19) + struct.pack("<IHHII", 16, 24, 5, 1, 0)))
write("netlink", "walk_dump", b"\2" + default4 + nlmsg(RTM_NEWROUTE, rtmsg4, seq=7) + done)
write("netlink", "walk_ack", b"\2" + nlmsg(NLMSG_ERROR, struct.pack("<i", 0) + struct.pack("<IHHII", 20, 24, 5, 1, 1234)))
u32 = lambda v: struct.pack("<I", v)
write("netlink", "nl80211_family", b"\3" + attr(2, b"nl80211\0") + attr(1, struct.pack("<H", 28)))
write("netlink", "nl80211_interface", b"\3" + attr(3, u32(3)) + attr(4, b"wlan0\0") + attr(5, u32(2))
      + attr(52, b"HomeNet"))
ies = bytes([0, 7]) + b"HomeNet" + bytes([1, 4, 0x82, 0x84, 0x8b, 0x96])
bss = attr(1, bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])) + attr(2, u32(5180)) + attr(6, ies) \
    + attr(7, struct.pack("<i", -5500)) + attr(9, u32(1))
write("netlink", "nl80211_scan", b"\3" + attr(3, u32(3)) + attr(47, bss))
sta = attr(7, bytes([0xc4])) + attr(8, attr(5, u32(8667)) + attr(1, struct.pack("<H", 866)))
write("netlink", "nl80211_station", b"\3" + attr(21, sta))
survey = attr(1, u32(5180)) + attr(2, bytes([0xa0])) + attr(3, b"")
write("netlink", "nl80211_survey", b"\3" + attr(3, u32(3)) + attr(84, survey))


# ── ICMP (mode, identifier, sequence, packet) ──
def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return struct.pack("!H", ~s & 0xFFFF)


def ip4(src, dst, payload, proto=1):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 60, proto, 0, bytes(src), bytes(dst))
    return h[:10] + csum(h) + h[12:] + payload


def icmp(type_, code, rest, body):
    m = struct.pack("!BBH", type_, code, 0) + rest + body
    return m[:2] + csum(m) + m[4:]


PAYLOAD = b"VeloraMonitor/v1"
ID, SEQ = 0x1234, 7
hdr = lambda mode: bytes([mode]) + struct.pack("!HH", ID, SEQ)
request4 = icmp(8, 0, struct.pack("!HH", ID, SEQ), PAYLOAD)
reply4 = icmp(0, 0, struct.pack("!HH", ID, SEQ), PAYLOAD)
DST4, ROUTER4 = [192, 0, 2, 1], [10, 0, 0, 1]
write("icmp", "v4_raw_reply", hdr(0x20) + ip4(DST4, [10, 0, 0, 2], reply4))
quoted4 = ip4([10, 0, 0, 2], DST4, request4[:8])
write("icmp", "v4_raw_ttl", hdr(0x00) + ip4(ROUTER4, [10, 0, 0, 2], icmp(11, 0, b"\0" * 4, quoted4)))
write("icmp", "v4_dgram_unreach", hdr(0x02) + icmp(3, 3, b"\0" * 4, quoted4))
write("icmp", "v4_dgram_reply", hdr(0x32) + reply4)
src6 = bytes.fromhex("20010db8000000000000000000000002")
dst6 = bytes.fromhex("20010db8000000000000000000000001")
request6 = struct.pack("!BBHHH", 128, 0, 0, ID, SEQ) + PAYLOAD
ip6 = struct.pack("!IHBB", 6 << 28, len(request6), 58, 64) + src6 + dst6 + request6
write("icmp", "v6_reply", hdr(0x21) + struct.pack("!BBHHH", 129, 0, 0, ID, SEQ) + PAYLOAD)
write("icmp", "v6_ttl", hdr(0x01) + struct.pack("!BBHI", 3, 0, 0, 0) + ip6)
write("icmp", "v6_unreach_noid", hdr(0x11) + struct.pack("!BBHI", 1, 4, 0, 0) + ip6)
record6 = bytearray(116)
record6[6:22] = dst6
struct.pack_into("<I", record6, 28, 11010)
write("icmp", "record6", hdr(0x13) + bytes(record6))
record4 = bytearray(120)
record4[0:4] = bytes(DST4)
struct.pack_into("<II", record4, 4, 0, 3)
write("icmp", "record4", hdr(0x14) + bytes(record4))

# ── UDP echo (least reply length, datagram) ──
probe = b"VLA1" + struct.pack("!IQ", 42, 1765000000123456789)
write("udp_echo", "probe", b"\x10" + probe)
write("udp_echo", "short_reply", b"\x08" + probe[:8])
write("udp_echo", "long", b"\x10" + probe + b"extra")
write("udp_echo", "other", b"\x00" + b"GET / HTTP/1.1\r\n")

# ── Texts (first byte: 0 route print IPv4, 1 IPv6, 2 address%zone, 3 /proc/stat,
# 4 /proc/meminfo and /proc/net/dev) ──
bar = "=" * 75 + "\r\n"
route4 = (bar + "Interface List\r\n 12...00 15 5d 01 02 03 ......Intel(R) Ethernet\r\n"
          "  1...........................Software Loopback Interface 1\r\n" + bar + "\r\n"
          "IPv4 Route Table\r\n" + bar + "Active Routes:\r\n"
          "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
          "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
          "          0.0.0.0          0.0.0.0         10.8.0.1        10.8.0.6      5\r\n"
          + bar + "Persistent Routes:\r\n  Network Address          Netmask  Gateway Address  Metric\r\n"
          "          0.0.0.0          0.0.0.0      192.168.1.1  Default\r\n" + bar)
write("text", "route4", "\0" + route4)
route6 = ("\r\nIPv6 Route Table\r\n" + bar + "Active Routes:\r\n"
          " If Metric Network Destination      Gateway\r\n"
          " 12    281 ::/0                     fe80::1\r\n"
          " 17    266 ::/0                     2001:db8::1\r\n" + bar
          + "Persistent Routes:\r\n  None\r\n")
write("text", "route6", "\1" + route6)
write("text", "zone", "\2fe80::1%12")
write("text", "proc_stat", "\3cpu  4705 356 584 3699 23 23 0 0 0 0\ncpu0 2352 178 292 1849 11 11 0 0 0 0\n"
      "intr 114930548 113199788 3 0 5\nctxt 1990473\n")
write("text", "meminfo", "\4MemTotal:       16303484 kB\nMemFree:         5632120 kB\n"
      "MemAvailable:    9823232 kB\nBuffers:          123456 kB\n")
write("text", "net_dev", "\4Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:  123456     100    0    0    0     0          0         0   123456     100    0    0    0     0       0          0\n"
      "  eth0: 98765432  65432    0    3    0     0          0        12 12345678  23456    0    0    0     0       0          0\n")

# ── Settings files: the current layout and the two older ones ──
write("settings", "current", json.dumps({
    "apps": [{"id": "a1b2c3", "name": "Zoom", "preset": "zoom", "host": "zoom.us", "type": "http"},
             {"id": "d4e5", "name": "Mail", "host": "mail.example.com", "type": "tcp", "port": 993},
             {"id": "f6", "name": "Router", "host": "[fe80::1]", "type": "icmp"}],
    "paths": [{"id": "9a", "host": "example.com", "proto": "udp", "port": 33434}]}, indent=2))
write("settings", "paths_only", '{"apps": null, "paths": [{"id": "1", "host": "1.1.1.1", "proto": "icmp"}]}')
write("settings", "older_objects", json.dumps({"customTargets": [
    {"host": "https://intranet.example.com/login", "type": "http"},
    {"host": "10.0.0.5", "type": "tcp", "port": 22}]}))
write("settings", "older_texts", '{"customTargets": ["8.8.8.8", "example.com"]}')
write("settings", "wrong_types", '{"apps": [{"id": 1, "port": "x"}]}')

# ── Update manifests, signature texts, version pairs ──
write("manifest", "latest", json.dumps({
    "version": "0.4.8", "released": "2026-12-01", "notes": "Fixes.", "minVersion": "0.4.0",
    "pulled": False, "files": {
        "linux-amd64": {"url": "https://agent-sjc.velora-lab.test/downloads/velora-0.4.8-linux-amd64.tar.gz",
                        "sha256": "ab" * 32, "size": 12345678},
        "windows-amd64": {"url": "https://x.test/v.msi", "sha256": "cd" * 32, "size": 2}}}))
write("manifest", "pulled", '{"version":"v1.0","pulled":true,"files":null}')
write("manifest", "wrong_type", '{"version":1,"files":{"linux-amd64":[]}}')
write("manifest", "signature", "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8BI0VniQ==\n")
write("manifest", "versions", "0.4.10 v0.4.9")

# ── Troubleshooter input ──
for k, v in {
    "name": "example.com", "url": "https://Example.com:8443/a%20b?q=1", "ip4": "192.168.1.1",
    "ip6_zone": "[fe80::1%eth0]:22", "app": "Zoom", "userinfo": "http://user@host/",
    "ip6": "2001:db8::1", "kind": "app_mail", "mapped": "::ffff:10.0.0.1", "ftp": "ftp://x",
}.items():
    write("target", k, v)

# ── Records that reach the page as JSON: one outside text per line (target as typed,
# host, look-up errors, certificate issuer and detail, redirect target, region's answer,
# hop, gateway, HTTP error, then the speed test's and the settings' texts) ──
records = {
    "plain": "\n".join(["example.com", "example.com", "lookup failed", "no answer (timed out)",
                        "Let's Encrypt", "the certificate isn't from a trusted authority",
                        "https://www.example.com/", "refused", "HTTP 200 · 150 ms",
                        "192.168.1.1", "192.168.1.1", "no response within 15 seconds"]),
    "latin1": b"caf\xe9.example\ncaf\xe9.example\n\xe9chec\n\n\xc9metteur\n\n"
              b"http://example.com/caf\xe9/men\xfc\n\n\n\n\n",
    "cut_chars": "\n".join(["a" * 40 + "日本語", "x", "", "", "Ünïcödé CA", "",
                            "https://example.com/" + "a" * 38 + "é" * 3 + "😀" * 4, "", "", "",
                            "", ""]),
    "broken": b"\xc0\xaf\n\xed\xa0\x80\n\xf4\x90\x80\x80\n\xe6\x97\n\xff\xfe\n\x80\n"
              b"/\xc0\xafetc\n\xf0\x9f\x98\n\n\n\n\n\xe9\nsjc\xff\n\xe9\xe9\n",
}
for k, v in records.items():
    write("records", k, v)
