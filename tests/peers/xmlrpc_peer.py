#!/usr/bin/env python3
"""Independent XML-RPC peer for the codec tests (Python's xmlrpc.client).

  xmlrpc_peer.py loads FILE...   one line per file: "<method>\t<params>" or "ERROR\t<text>"
  xmlrpc_peer.py dumps DIR       writes DIR/<case>.xml answers and DIR/cases.txt ("<case>\t<value>")

Values are written in one compact form that the C++ tests build too:
  N, i:<int>, d:<%.17g>, b:0|1, s:<hex of UTF-8>, t:<iso8601 text>, B:<hex of bytes>,
  A[v,v,...], S{<hex name>=v,...}
"""
import sys
import xmlrpc.client
from xmlrpc.client import Binary, DateTime, Fault


def canon(value):
    if value is None:
        return "N"
    if isinstance(value, bool):
        return "b:1" if value else "b:0"
    if isinstance(value, int):
        return "i:%d" % value
    if isinstance(value, float):
        return "d:%.17g" % value
    if isinstance(value, str):
        return "s:" + value.encode("utf-8").hex()
    if isinstance(value, DateTime):
        return "t:" + value.value
    if isinstance(value, Binary):
        return "B:" + value.data.hex()
    if isinstance(value, (bytes, bytearray)):
        return "B:" + bytes(value).hex()
    if isinstance(value, (list, tuple)):
        return "A[" + ",".join(canon(v) for v in value) + "]"
    if isinstance(value, dict):
        return "S{" + ",".join(k.encode("utf-8").hex() + "=" + canon(v) for k, v in value.items()) + "}"
    raise TypeError("no canonical form for %r" % type(value))


def answer_cases():
    blob = bytes(range(256)) * 3
    deep = "bottom"
    for level in range(30):
        deep = [deep] if level % 2 else {"m%d" % level: deep}
    return {
        "string_plain": "Dropvault",
        "string_entities": 'a<b&c>d "quoted" \'single\'',
        "string_utf8": "Gr\u00fcezi Z\u00fcri \u20ac",
        "string_lf": "line1\nline2\n",
        "string_empty": "",
        "int_positive": 7,
        "int_negative": -42,
        "int_max": 2147483647,
        "int_min": -2147483648,
        "double_simple": 1.5,
        "double_negative": -0.25,
        "double_large": 1e300,
        "double_pi": 3.141592653589793,
        "boolean_true": True,
        "boolean_false": False,
        "datetime": DateTime("20240102T03:04:05"),
        "base64_empty": Binary(b""),
        "base64_short": Binary(b"\x00\xff"),
        "base64_wrapped": Binary(blob),
        "array_empty": [],
        "struct_empty": {},
        "array_mixed": [1, "two", 3.5, True, Binary(b"five"), DateTime("19991231T23:59:59")],
        "struct_nested": {"session": "abc", "list": [1, {"inner": "x", "more": []}], "empty": {}},
        "write_answer": [[2, 1, 4, 0, "r.123.xml", "accepted"], [4, 2, 4, 17, "r.124.xml", "refused <sic>"]],
        "session_answer": {"session": "S-1", "url": "http://tc/write", "url2": "http://tc/read"},
        "deeply_nested": deep,
    }


def dumps(directory):
    lines = []
    for name, value in answer_cases().items():
        document = xmlrpc.client.dumps((value,), methodresponse=True)
        with open("%s/%s.xml" % (directory, name), "wb") as out:
            out.write(document.encode("utf-8"))
        lines.append("%s\t%s" % (name, canon(value)))
    fault = Fault(4, "Too many <params> & more")
    with open("%s/fault.xml" % directory, "wb") as out:
        out.write(xmlrpc.client.dumps(fault, methodresponse=True).encode("utf-8"))
    lines.append("fault\t%s" % canon({"faultCode": 4, "faultString": "Too many <params> & more"}))
    with open("%s/cases.txt" % directory, "w") as out:
        out.write("\n".join(lines) + "\n")


def loads(files):
    for path in files:
        with open(path, "rb") as source:
            data = source.read()
        try:
            params, method = xmlrpc.client.loads(data, use_builtin_types=False)
            print("%s\t%s" % (method, canon(list(params))))
        except Exception as error:  # reported to the test, which fails on it
            print("ERROR\t%s" % str(error).replace("\n", " "))


if __name__ == "__main__":
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) >= 3 and sys.argv[1] == "dumps":
        dumps(sys.argv[2])
    elif len(sys.argv) >= 2 and sys.argv[1] == "loads":
        loads(sys.argv[2:])
    else:
        sys.exit(__doc__)
