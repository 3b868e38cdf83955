#!/usr/bin/env python3
"""Writes zip fixtures for the extraction tests with Python's zipfile module.

  make_zip.py FOLDER
"""
import struct
import os
import sys
import zlib
import zipfile


def big_content():
    return bytes((i * 7) % 251 for i in range(20000))


def basic(out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("schemas/a.xsd", "<xs:schema/>")
        z.writestr(zipfile.ZipInfo("schemas/"), "")
        z.writestr("b.xsl", "<xsl/>")
        z.writestr("other\\a.xsd", "second")
        z.writestr("empty.txt", "")
        z.writestr("big.bin", big_content())
        z.writestr("stored.txt", "stored", compress_type=zipfile.ZIP_STORED)


def bad_crc(out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("first.txt", "first")
        z.writestr("bad.txt", "bad content")
        z.writestr("last.txt", "last")
    data = open(out, "rb").read()
    crc = zipfile.ZipFile(out).getinfo("bad.txt").CRC
    packed = struct.pack("<I", crc)
    assert data.count(packed) == 2, "CRC must appear in local and central header"
    open(out, "wb").write(data.replace(packed, struct.pack("<I", crc ^ 1)))


def bomb(out, mib):
    """A small entry, then mib MiB of zeros as one deflated entry (built by hand: fast)."""
    chunk = bytes(1024 * 1024)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = compressor.compress(chunk) + compressor.flush(zlib.Z_FULL_FLUSH)
    again = compressor.compress(chunk) + compressor.flush(zlib.Z_FULL_FLUSH)
    assert block == again
    data = block * mib + compressor.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(chunk, crc)
    size = mib * len(chunk)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("small.txt", "small")
    head = open(out, "rb").read()
    central_at = struct.unpack("<I", head[-6:-2])[0]
    local_part, central_part = head[:central_at], head[central_at:-22]
    name = b"zeros.bin"
    offset = len(local_part)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(data), size,
                        len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(data),
                          size, len(name), 0, 0, 0, 0, 0, offset) + name
    body = local_part + local + data
    directory = central_part + central
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(directory), len(body), 0)
    open(out, "wb").write(body + directory + end)


def many(out, count):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr("e%05d" % i, "")


def all_fixtures(folder):
    basic(os.path.join(folder, "basic.zip"))
    bad_crc(os.path.join(folder, "crc.zip"))
    bomb(os.path.join(folder, "bomb.zip"), 257)
    many(os.path.join(folder, "many10000.zip"), 10000)
    many(os.path.join(folder, "many10001.zip"), 10001)


if __name__ == "__main__":
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) != 2:
        sys.exit("usage: make_zip.py FOLDER")
    all_fixtures(sys.argv[1])
