#!/usr/bin/env python3
"""The udev rule that gives the seat's user the USB devices the user-level server may share, run
by udev itself: each device of the table is made in a umockdev testbed (sysfs attributes and the
descriptors file udev's usb_id builtin reads), and `udevadm test` runs the add event with the
rule as the only rule, inside a mount namespace of its own so that neither the system's rules nor
its udev database (a private /run) are touched. A device is tagged uaccess exactly when the table says the user
may have it. Needs root (for the namespace) and umockdev; skipped (77) without them."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# name, bDeviceClass, interfaces as (class, subclass, protocol), tagged
DEVICES = [
    ("vendor-class gadget", 0x00, [(0xff, 0x00, 0x00)], True),
    ("serial adapter (CDC ACM)", 0x02, [(0x02, 0x02, 0x01), (0x0a, 0x00, 0x00)], True),
    ("printer", 0x00, [(0x07, 0x01, 0x02)], True),
    ("smart-card reader", 0x00, [(0x0b, 0x00, 0x00)], True),
    ("flash drive", 0x00, [(0x08, 0x06, 0x50)], False),
    ("boot keyboard", 0x00, [(0x03, 0x01, 0x01)], False),
    ("security key (HID)", 0x00, [(0x03, 0x00, 0x00)], False),
    ("vendor device with a HID interface", 0x00, [(0xff, 0x00, 0x00), (0x03, 0x00, 0x00)],
     False),
    ("hub", 0x09, [(0x09, 0x00, 0x00)], False),
    ("Bluetooth controller", 0xe0, [(0xe0, 0x01, 0x01)], False),
    ("headset (audio)", 0x00, [(0x01, 0x01, 0x00), (0x01, 0x02, 0x00)], False),
    ("webcam (video)", 0xef, [(0x0e, 0x01, 0x00), (0x0e, 0x02, 0x00)], False),
    ("Ethernet adapter (CDC ECM)", 0x02, [(0x02, 0x06, 0x00), (0x0a, 0x00, 0x00)], False),
    ("Ethernet adapter (CDC NCM)", 0x02, [(0x02, 0x0d, 0x00), (0x0a, 0x00, 0x00)], False),
    ("RNDIS adapter", 0xef, [(0xef, 0x04, 0x01), (0x0a, 0x00, 0x00)], False),
]


def descriptors(device_class, interfaces):
    device = bytes([18, 1, 0, 2, device_class, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3,
                    1])
    body = b""
    for number, (cls, sub, proto) in enumerate(interfaces):
        # Each with an interrupt endpoint, as real interfaces have: usb_id reads an interface
        # only when more descriptors follow it.
        body += bytes([9, 4, number, 0, 1, cls, sub, proto, 0])
        body += bytes([7, 5, 0x81 + number, 3, 8, 0, 4])
    total = 9 + len(body)
    config = bytes([9, 2, total & 0xff, total >> 8, len(interfaces), 1, 0, 0x80, 50]) + body
    return device + config


def record(device_class, interfaces):
    sys_path = "/devices/pci0000:00/usb1/1-2"
    lines = ["P: " + sys_path, "N: bus/usb/001/002", "E: SUBSYSTEM=usb", "E: DEVTYPE=usb_device",
             "E: DRIVER=usb", "E: BUSNUM=001", "E: DEVNUM=002",
             "E: DEVNAME=/dev/bus/usb/001/002", "A: busnum=1\\n", "A: devnum=2\\n",
             "A: bDeviceClass=%02x\\n" % device_class, "A: bDeviceSubClass=00\\n",
             "A: bDeviceProtocol=00\\n", "A: idVendor=1234\\n", "A: idProduct=5678\\n",
             "A: bConfigurationValue=1\\n", "A: speed=480\\n",
             "H: descriptors=" + descriptors(device_class, interfaces).hex(), ""]
    for number, (cls, sub, proto) in enumerate(interfaces):
        lines += ["P: %s/1-2:1.%d" % (sys_path, number), "E: SUBSYSTEM=usb",
                  "E: DEVTYPE=usb_interface", "A: bInterfaceNumber=%02x\\n" % number,
                  "A: bInterfaceClass=%02x\\n" % cls, "A: bInterfaceSubClass=%02x\\n" % sub,
                  "A: bInterfaceProtocol=%02x\\n" % proto, "A: bAlternateSetting= 0\\n", ""]
    return "\n".join(lines) + "\n"


def udev_tags(work, rule, device_class, interfaces):
    """The TAGS udev gives the device ("" for none, None when udevadm did not run the event),
    and udevadm's output for a failure's message."""
    for name in ("rules", "none"):
        os.makedirs(os.path.join(work, name), exist_ok=True)
    shutil.copy(rule, os.path.join(work, "rules"))
    device = os.path.join(work, "device.umockdev")
    with open(device, "w") as f:
        f.write(record(device_class, interfaces))
    script = ("mount --bind {w}/rules /etc/udev/rules.d && "
              "mount --bind {w}/none /usr/lib/udev/rules.d && "
              "mount -t tmpfs tmpfs /run && "
              "udevadm test --action=add /sys/devices/pci0000:00/usb1/1-2").format(w=work)
    run = subprocess.run(["umockdev-run", "-d", device, "--", "unshare", "--mount", "sh", "-c",
                          script], capture_output=True, text=True, timeout=60)
    if "DEVPATH=" not in run.stdout:
        return None, run.stdout + run.stderr
    tags = [line.split("=", 1)[1] for line in run.stdout.splitlines()
            if line.startswith("TAGS=")]
    return (tags[0] if tags else ""), run.stdout + run.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rule", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("umockdev-run") or not shutil.which("udevadm"):
        print("SKIP: needs root, umockdev-run and udevadm", file=sys.stderr)
        return 77
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        print("SKIP: no mount namespace here", file=sys.stderr)
        return 77
    failures = []
    work = tempfile.mkdtemp(prefix="quorvane-udev-test-")
    try:
        for index, (name, device_class, interfaces, tagged) in enumerate(DEVICES):
            tags, output = udev_tags(os.path.join(work, str(index)), args.rule, device_class,
                                     interfaces)
            if tags is None:
                failures.append("%s: udevadm gave no result:\n%s" % (name, output[-2000:]))
            elif ("uaccess" in tags.split(":")) != tagged:
                failures.append("%s: tags %r, %s" % (name, tags, "wanted uaccess" if tagged
                                                     else "must not have uaccess"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
