#!/usr/bin/env python3
"""Makes the data of bench_xmlrpc_codec in DIR and times Python's xmlrpc.client on it.

Writes DIR/payload.bin (1 MiB without zero bytes), DIR/base64_response.xml and
DIR/structs_response.xml, then prints one line per case: "<case> <seconds per operation>".
"""
import random
import sys
import timeit
import xmlrpc.client
from xmlrpc.client import Binary


def main(directory):
    rng = random.Random(1)
    payload = bytes(rng.randrange(1, 256) for _ in range(1 << 20))
    structs = [
        {
            "name": "r.%d.xml" % i,
            "size": 1000 + i,
            "level": i % 5,
            "text": "message %d <accepted> & stored" % i,
            "ok": i % 3 == 0,
        }
        for i in range(1000)
    ]
    base64_response = xmlrpc.client.dumps((Binary(payload),), methodresponse=True).encode()
    structs_response = xmlrpc.client.dumps((structs,), methodresponse=True).encode()
    with open(directory + "/payload.bin", "wb") as out:
        out.write(payload)
    with open(directory + "/base64_response.xml", "wb") as out:
        out.write(base64_response)
    with open(directory + "/structs_response.xml", "wb") as out:
        out.write(structs_response)

    cases = {
        "encode_write_call": lambda: xmlrpc.client.dumps(("S-1", Binary(payload)), "zelvik.dropvault.write2"),
        "decode_base64_response": lambda: xmlrpc.client.loads(base64_response, use_builtin_types=True),
        "encode_structs_call": lambda: xmlrpc.client.dumps(("S-1", structs), "zelvik.test.structs"),
        "decode_structs_response": lambda: xmlrpc.client.loads(structs_response),
    }
    for name, run in cases.items():
        number = 5
        best = min(timeit.repeat(run, number=number, repeat=5)) / number
        print("%s %.9f" % (name, best), flush=True)


if __name__ == "__main__":
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) != 2:
        sys.exit("usage: xmlrpc_codec.py DIR")
    main(sys.argv[1])
