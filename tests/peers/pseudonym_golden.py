#!/usr/bin/env python3
"""Independent reference for person pseudonyms, used by the tests as a peer.

Reads lines "name1 US name2 US date US field4 US today" (US: the byte 0x1F) (bytes, Latin-1 safe) from the file
named on the command line and prints one result per line: the 30-character pseudonym, or
"code N" when no pseudonym is made.
"""
import hashlib
import sys

GROUPS = {}
for digit, letters in (("1", "BPFV"), ("2", "CSKGJQXZ"), ("3", "DT"), ("4", "L"), ("5", "MN"), ("6", "R")):
    for letter in letters:
        GROUPS[ord(letter)] = digit


def phonetic(name: bytes):
    if not name:
        return None
    if any(0x30 <= b <= 0x39 for b in name):
        return None
    upper = bytes(b - 32 if 0x61 <= b <= 0x7A else b for b in name)
    digits = []
    previous = None
    for b in upper:
        if len(digits) == 4:
            break
        group = GROUPS.get(b)
        if group is None:
            previous = "separator"
        elif group != previous:
            digits.append(group)
            previous = group
        # an equal neighbour adds nothing
    code = ("".join(digits) + "0000")[:4]
    return chr(upper[0]).encode("latin-1") + code[1:].encode()


def strip_blanks(value: bytes) -> bytes:
    return value.strip(b" ")


def name_ok(name: bytes) -> bool:
    return len(name) > 1 and not any(0x30 <= b <= 0x39 for b in name)


def pseudonym(name1, name2, date, field4, today):
    name1, name2, date, field4 = (strip_blanks(v) for v in (name1, name2, date, field4))
    flags = 0
    if not name_ok(name1):
        flags |= 1
    if not name_ok(name2):
        flags |= 2
    if date < b"18700101" or date > today:
        flags |= 4
    if not 4 <= len(field4) <= 9:
        flags |= 8
    if flags:
        return "a%x" % flags + "0" * 28
    c1, c2 = phonetic(name1), phonetic(name2)
    if c1 is None or c2 is None:
        return "code 4"
    joined = c1 + c2 + date + field4
    if not 20 <= len(joined) <= 25:
        return "code 5"
    return "a0" + hashlib.sha1(joined).hexdigest()[12:]


def main():
    with open(sys.argv[1], "rb") as rows:
        for line in rows.read().split(b"\n"):
            if not line:
                continue
            fields = line.split(b"\x1f")
            print(pseudonym(*fields))


if __name__ == "__main__":
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) != 2:
        sys.exit("usage: pseudonym_golden.py FILE")
    main()
