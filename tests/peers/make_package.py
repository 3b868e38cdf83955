#!/usr/bin/env python3
"""Builds a configuration package (zip) with Python's zipfile.

make_package.py OUT.zip ENTRY=FILE ... [FOLDER/ ...]
  ENTRY=FILE  stores FILE under the entry name ENTRY (which may hold folders)
  FOLDER/     adds a folder entry
  --stored    no compression (default: deflated)
"""

import sys
import zipfile


def build(out_path, items, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(out_path, "w", compression) as archive:
        for item in items:
            if "=" not in item and item.endswith("/"):
                archive.writestr(zipfile.ZipInfo(item), b"")
                continue
            entry, _, source = item.partition("=")
            with open(source, "rb") as handle:
                archive.writestr(entry, handle.read())


def main(argv):
    compression = zipfile.ZIP_DEFLATED
    if "--stored" in argv:
        argv = [a for a in argv if a != "--stored"]
        compression = zipfile.ZIP_STORED
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build(argv[0], argv[1:], compression)
    return 0


if __name__ == "__main__":
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__)
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))
