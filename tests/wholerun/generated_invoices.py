#!/usr/bin/env python3
"""The whole-run tests' generated invoices, checked by xmllint against the schemas of their rules.

  generated_invoices.py SOURCE_DIR

The harness's invoices (with and without padding) against both schemas of the fixtures' version 2
rule, the benchmark's invoices against the bench package's schema; padding grows an invoice.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("source_dir", metavar="SOURCE_DIR")
SOURCE = parser.parse_args().source_dir
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import bench_invoices  # noqa: E402
import harness  # noqa: E402
from checks import check, outcome  # noqa: E402

PACKAGE = os.path.join(harness.FIXTURES, "package")
V2_SCHEMAS = [os.path.join(PACKAGE, name) for name in ("invoice_v2.xsd", "invoice_v2_strict.xsd")]
BENCH_SCHEMA = os.path.join(bench_invoices.BENCH_PACKAGE, "invoice_bench.xsd")
PADDINGS = (0, 1, 400)


def validates(schema, paths):
    done = subprocess.run(["xmllint", "--noout", "--schema", schema] + paths,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return done.returncode == 0, done.stdout.decode("utf-8", "replace")


def main():
    with tempfile.TemporaryDirectory(prefix="zelvik-invoices-") as folder:
        paths, sizes = [], {}
        for number, padding in enumerate(PADDINGS, start=1):
            path = os.path.join(folder, "padded_%d.xml" % padding)
            with open(path, "w", encoding="utf-8") as out:
                out.write(harness.invoice_text(number, padding))
            paths.append(path)
            sizes[padding] = os.path.getsize(path)
        for schema in V2_SCHEMAS:
            valid, text = validates(schema, paths)
            check(valid, "harness invoices against %s:\n%s" % (os.path.basename(schema), text[-2000:]))
        check(sizes[0] < sizes[1] < sizes[400] and sizes[400] > 40 * 1024,
              "padding does not grow the invoice: %s" % sizes)

        # The package holds all its schemas in one folder: the bench schema imports the common types.
        schemas = os.path.join(folder, "schemas")
        os.makedirs(schemas)
        for source in (BENCH_SCHEMA, os.path.join(PACKAGE, "common_types.xsd")):
            shutil.copy(source, schemas)
        bench_folder = os.path.join(folder, "bench")
        os.makedirs(bench_folder)
        names = bench_invoices.write_invoices(bench_folder, 2)
        valid, text = validates(os.path.join(schemas, os.path.basename(BENCH_SCHEMA)),
                                [os.path.join(bench_folder, name) for name in names])
        check(valid, "bench invoices against %s:\n%s" % (os.path.basename(BENCH_SCHEMA), text[-2000:]))
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
