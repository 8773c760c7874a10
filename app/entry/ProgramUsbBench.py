#!/usr/bin/env python3
"""Benchmarks of USB through the real program's whole chain, in Google Benchmark's JSON: the lab
machine's guest reads 64 MiB from an emulated flash drive and writes 24 MiB to it (see
ProgramUsbLabTest.py: the drive behind umockdev, the program's USB server, its bridge, the stream
session and the link to the machine), first over a plain loopback link, then over a link with a
10 ms round trip. Rows program_usb_disk_{read,write}/rtt_ms:N; the 10 ms rows carry share, their
rate over the plain link's. The medium is the emulated drive itself: rows
program_usb_testbed_{read,write} are its own rate, reached through the server's libusb back-end
alone with the chain's access pattern (quorvane-usb-testbed-rate), and every chain row carries
of_testbed, its rate over that ceiling.

Rows program_usb_paced_disk_{read,write}/rtt_ms:N run the same chain with the USB server's
scripted drive paced as a 40 MB/s medium (ProgramUsbLabTest.py --paced-mbps, the engine rows'
medium) in place of umockdev's bus, so the chain's own rate shows; each carries of_medium, its
rate over 40 MB/s, and the 10 ms rows share. Installed into the build's bin folder as
program_usb_bench, so scripts/bench runs it."""

import json
import os
import random
import subprocess
import sys
import tempfile

TEST = os.path.join("@QV_ENTRY_SOURCE_DIR@", "ProgramUsbLabTest.py")
BIN = os.path.dirname(os.path.abspath(__file__))
MEDIUM_MBPS = 40


def rows(rtt_ms, paced_mbps=0):
    # 24 MiB of writes (the guest writes in 4 MiB commands): 8 MiB passed in under a second,
    # too short a sample to read a rate from on a shared machine.
    run = subprocess.run([sys.executable, TEST, "--bin", BIN, "--bench", "--rtt-ms",
                          str(rtt_ms), "--write-mib", "24", "--paced-mbps", str(paced_mbps)],
                         capture_output=True, text=True, timeout=1200)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        raise SystemExit("the chain at %d ms did not complete" % rtt_ms)
    return json.loads(run.stdout)["benchmarks"]


def testbed_rows():
    image = tempfile.NamedTemporaryFile(prefix="quorvane-usb-rate-", suffix=".img", delete=False)
    try:
        image.write(random.Random(42).randbytes(96 * 1024 * 1024))
        image.close()
        run = subprocess.run([os.path.join(BIN, "quorvane-usb-testbed"), "--disk", image.name,
                              "--", os.path.join(BIN, "quorvane-usb-testbed-rate"), "64", "24"],
                             capture_output=True, text=True, timeout=600)
    finally:
        os.unlink(image.name)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        raise SystemExit("the emulated drive's own rate could not be taken")
    return json.loads(run.stdout)


def with_share(plain, impaired):
    for slow, fast in zip(impaired, plain):
        slow["share"] = slow["bytes_per_second"] / fast["bytes_per_second"]
    return plain + impaired


def paced_rows():
    chain = with_share(rows(0, MEDIUM_MBPS), rows(10, MEDIUM_MBPS))
    for row in chain:
        row["of_medium"] = row["bytes_per_second"] / (MEDIUM_MBPS * 1e6)
    return chain


def main():
    if not os.path.exists(os.path.join(BIN, "QuorvaneUSBServerFixture")):
        print("program_usb_bench: QuorvaneUSBServerFixture is not built", file=sys.stderr)
        return 77
    emulated = []
    if os.path.exists(os.path.join(BIN, "quorvane-usb-testbed")):
        ceiling = testbed_rows()
        chain = with_share(rows(0), rows(10))
        for row in chain:
            own = ceiling[0] if "_read/" in row["name"] else ceiling[1]
            row["of_testbed"] = row["bytes_per_second"] / own["bytes_per_second"]
        emulated = ceiling + chain
    else:
        print("program_usb_bench: quorvane-usb-testbed is not built (umockdev missing); "
              "only the paced drive's rows", file=sys.stderr)
    json.dump({"context": {"executable": "program_usb_bench"},
               "benchmarks": emulated + paced_rows()},
              sys.stdout, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
