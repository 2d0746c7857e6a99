#!/usr/bin/python3
"""A scheme peer: stands between voipd and a plain SIP peer (sipp).

Datagrams from voipd are decoded with --decode and sent on plain; answers
are encoded with --encode and sent back to voipd. Written from the frame
layouts of the schemes, apart from voipd's own code. Each datagram from
voipd is recorded in --record as "in OK <first line>" or "in BAD <hex>".
"""
import argparse
import hashlib
import os
import random
import select
import socket
import struct
import sys


def rc4(key, data):
    key = key or b"\0"
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    x = y = 0
    for b in data:
        x = (x + 1) & 255
        y = (y + s[x]) & 255
        s[x], s[y] = s[y], s[x]
        out.append(b ^ s[(s[x] + s[y]) & 255])
    return bytes(out)


M = 0xFFFFFFFF
DELTA = 0x9E3779B9


def xtea(block, k, decipher):
    y, z = struct.unpack(">II", block)
    if not decipher:
        s = 0
        for _ in range(8):
            y = (y + ((((z << 4) ^ (z >> 5)) + z) ^ (s + k[s & 3]))) & M
            s = (s + DELTA) & M
            z = (z + ((((y << 4) ^ (y >> 5)) + y) ^ (s + k[(s >> 11) & 3]))) & M
    else:
        s = (DELTA * 8) & M
        for _ in range(8):
            z = (z - ((((y << 4) ^ (y >> 5)) + y) ^ (s + k[(s >> 11) & 3]))) & M
            s = (s - DELTA) & M
            y = (y - ((((z << 4) ^ (z >> 5)) + z) ^ (s + k[s & 3]))) & M
    return struct.pack(">II", y, z)


def read_table(path):
    values = []
    with open(path) as f:
        for line in f:
            if not line.startswith("//"):
                values += [int(v) for v in line.replace(",", " ").split()]
    return values


class Schemes:
    def __init__(self, a):
        self.a = a
        self.fast_key = [int(w, 0) for w in a.fast_key.replace(",", " ").split()]
        self.secret = read_table(os.path.join(a.tables, "avs_secret.inc"))
        places = read_table(os.path.join(a.tables, "n2c_places.inc"))
        unused = list(range(256))
        self.enc_map = [unused.pop(places[k] % (256 - k)) for k in range(256)]
        self.dec_map = [0] * 256
        for i, v in enumerate(self.enc_map):
            self.dec_map[v] = i
        pad = hashlib.md5(a.ecm_key.encode()).hexdigest().encode()
        self.ecm_pad = pad
        self.vos = dict(p.split("=", 1) for p in a.vos_password)

    def et263(self, d):
        t, depth = self.a.et263_type, self.a.et263_depth
        group = 2 if t in (2, 4) else 4
        if depth < group:
            return d
        n = min(len(d), depth)
        n -= n % group
        head, tail = bytearray(d[:n]), d[n:]
        if t == 2:
            head = head[::-1]
        elif t == 3:
            for i in range(0, n, 4):
                head[i:i + 4] = head[i + 2:i + 4] + head[i:i + 2]
        elif t == 4:
            for i in range(0, n, 2):
                head[i], head[i + 1] = head[i + 1], head[i]
        else:
            units = [head[i:i + 2] for i in range(0, n, 2)][::-1]
            head = bytearray(b"".join(units))
        return bytes(head) + tail

    def encode(self, name, d, ident):
        if name == "fast":
            p = 8 - (len(d) + 1) % 8
            f = b" " * p + d + b"\0"
            return b"".join(xtea(f[i:i + 8], self.fast_key, False) for i in range(0, len(f), 8))
        if name == "rc4":
            return rc4(self.a.rc4_key.encode(), d)
        if name == "et263":
            return self.et263(d)
        if name == "vos":
            ident = ident.encode()
            body = rc4(self.vos[ident.decode()].encode(), d)
            return struct.pack(">HHHHBB", 0x4B53, 0, 1, 2 + len(ident) + len(d), 0, len(ident)) + ident + body
        if name == "avs":
            row, factor = random.randrange(256), random.randrange(256)
            f = bytearray(struct.pack(">BBH", row, factor, len(d) + 4) + d)
            for i in range(2, len(f)):
                f[i] ^= self.secret[16 * row + (i - 2) % 16] ^ factor
            return bytes(f)
        if name == "n2c":
            return struct.pack(">HH", 1, len(d)) + bytes(self.enc_map[b] for b in d)
        if name == "ecm":
            return bytes((((b << 4) | (b >> 4)) & 255) ^ self.ecm_pad[i % 32] for i, b in enumerate(d))
        return d

    def decode(self, name, f):
        if name == "fast":
            if len(f) % 8:
                return None
            p = b"".join(xtea(f[i:i + 8], self.fast_key, True) for i in range(0, len(f), 8))
            p = p.lstrip(b" ")
            return p[:-1] if p.endswith(b"\0") else p
        if name == "rc4":
            return rc4(self.a.rc4_key.encode(), f)
        if name == "et263":
            return self.et263(f)
        if name == "vos":
            proto, _, _, length, _, n = struct.unpack(">HHHHBB", f[:10])
            if proto != 0x4B53 or length != len(f) - 8:
                return None
            ident = f[10:10 + n].decode()
            return rc4(self.vos[ident].encode(), f[10 + n:])
        if name == "avs":
            row, factor = f[0], f[1]
            p = bytearray(f)
            for i in range(2, len(p)):
                p[i] ^= self.secret[16 * row + (i - 2) % 16] ^ factor
            return bytes(p[4:]) if struct.unpack(">H", p[2:4])[0] == len(f) else None
        if name == "n2c":
            magic, length = struct.unpack(">HH", f[:4])
            if magic != 1 or length != len(f) - 4:
                return None
            return bytes(self.dec_map[b] for b in f[4:])
        if name == "ecm":
            out = bytearray()
            for i, b in enumerate(f):
                b ^= self.ecm_pad[i % 32]
                out.append(((b << 4) | (b >> 4)) & 255)
            return bytes(out)
        return f


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def to_user(sip):
    for line in sip.split(b"\r\n"):
        if line.lower().startswith(b"to:"):
            rest = line.split(b"sip:", 1)[1]
            return rest.split(b"@", 1)[0].decode()
    return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--forward", required=True)
    ap.add_argument("--decode", required=True)
    ap.add_argument("--encode", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--tables", required=True)
    ap.add_argument("--rc4-key", default="")
    ap.add_argument("--fast-key", default="0x5d71 0x29c4 0x7e13 0x1b2f9")
    ap.add_argument("--et263-type", type=int, default=1)
    ap.add_argument("--et263-depth", type=int, default=40)
    ap.add_argument("--vos-password", action="append", default=[])
    ap.add_argument("--ecm-key", default="kestrelhound")
    a = ap.parse_args()
    schemes = Schemes(a)
    phone_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    phone_side.bind(address(a.listen))
    sip_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sip_side.bind((address(a.forward)[0], 0))
    record = open(a.record, "a", buffering=1)
    record.write("ready\n")
    phone = None
    while True:
        ready, _, _ = select.select([phone_side, sip_side], [], [])
        if phone_side in ready:
            frame, phone = phone_side.recvfrom(65536)
            if len(frame) <= 4:
                continue  # keep-alives
            try:
                sip = schemes.decode(a.decode, frame)
            except Exception:
                sip = None
            if not sip or not sip[:1].isalpha():
                record.write("in BAD %s\n" % frame[:32].hex())
                continue
            record.write("in OK %s\n" % sip.split(b"\r\n", 1)[0].decode(errors="replace"))
            sip_side.sendto(sip, address(a.forward))
        if sip_side in ready:
            sip, _ = sip_side.recvfrom(65536)
            if phone:
                phone_side.sendto(schemes.encode(a.encode, sip, to_user(sip)), phone)
                record.write("out %s\n" % sip.split(b"\r\n", 1)[0].decode(errors="replace"))


if __name__ == "__main__":
    sys.exit(main())
