"""fill_verify_smart.device_for on real devices: a loop device with a
partition table, ext4 on its first partition and btrfs on its second, a
tmpfs; and the real smartctl asked about the disk found. Needs root,
losetup, sfdisk, partx, mkfs.ext4, mkfs.btrfs and smartctl; exits 77 (skip)
with the reason where one is missing. Run as `python3 test_smart_device.py`."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ansible", "collections", "ansible_collections", "fill_verify", "fill_verify", "plugins", "module_utils"))
import fill_verify_smart as smart  # noqa: E402

TOOLS = ("losetup", "sfdisk", "partx", "mkfs.ext4", "mkfs.btrfs", "mount", "umount",
         "smartctl")
FIXTURE = {}


def run(*argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout.decode().strip()


def setUpModule():
    scratch = tempfile.mkdtemp(prefix="fill_verify_smart_device.")
    unittest.addModuleCleanup(shutil.rmtree, scratch)
    image = os.path.join(scratch, "disk.img")
    with open(image, "wb") as out:
        out.truncate(256 << 20)
    subprocess.run(["sfdisk", "-q", image], input=b"label: dos\n,32M,L\n,,L\n", check=True)
    disk = run("losetup", "-f", "--show", image)
    unittest.addModuleCleanup(subprocess.run, ["losetup", "-d", disk], check=False)
    subprocess.run(["partx", "-d", disk], stderr=subprocess.DEVNULL, check=False)
    run("partx", "-a", disk)
    unittest.addModuleCleanup(subprocess.run, ["partx", "-d", disk], check=False)
    # the partitions' nodes of our own, from /proc/partitions (no udev needed)
    name = os.path.basename(disk)
    parts = []
    with open("/proc/partitions", encoding="ascii") as table:
        numbers = {fields[3]: (int(fields[0]), int(fields[1])) for fields in
                   (line.split() for line in table) if len(fields) == 4 and fields[0].isdigit()}
    for number in (1, 2):
        node = os.path.join(scratch, "p%d" % number)
        os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(*numbers[name + "p%d" % number]))
        parts.append(node)
    mounts = {}
    for node, kind in zip(parts, ("ext4", "btrfs")):
        run("mkfs." + kind, "-q", node) if kind == "ext4" else run("mkfs.btrfs", "-q", "-f", node)
        mounts[kind] = os.path.join(scratch, kind)
        os.mkdir(mounts[kind])
        run("mount", node, mounts[kind])
        unittest.addModuleCleanup(subprocess.run, ["umount", mounts[kind]], check=False)
    mounts["tmpfs"] = os.path.join(scratch, "tmpfs")
    os.mkdir(mounts["tmpfs"])
    run("mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mounts["tmpfs"])
    unittest.addModuleCleanup(subprocess.run, ["umount", mounts["tmpfs"]], check=False)
    FIXTURE.update(disk=disk, parts=parts, mounts=mounts, scratch=scratch)


class DeviceForTest(unittest.TestCase):
    def test_targets(self):
        disk, (p1, p2), mounts = FIXTURE["disk"], FIXTURE["parts"], FIXTURE["mounts"]
        name = os.path.basename(disk)
        odd = os.path.join(mounts["ext4"], "a b$HOME ~\n\x01\udcff")
        os.mkdir(odd)
        target = os.path.join(odd, "fill_verify.test")
        with open(target, "wb") as out:
            out.write(b"x")
        os.symlink(target, os.path.join(mounts["ext4"], "link"))
        on_ext4 = "/dev/%sp1, a partition of %s, a loop device" % (name, disk)
        on_btrfs = ("/dev/%sp2, a partition of %s, a loop device (mount source of the "
                    "btrfs file system)" % (name, disk))
        cases = (
            (target, disk, "the file system of %s is on %s" % (target, on_ext4)),
            (os.path.join(mounts["ext4"], "link"), disk, "the file system of %s is on %s"
             % (os.path.join(mounts["ext4"], "link"), on_ext4)),
            # not there yet: the tool creates it
            (os.path.join(odd, "new", "deeper"), disk, "the file system of %s is on %s"
             % (os.path.join(odd, "new", "deeper"), on_ext4)),
            (mounts["ext4"], disk, "the file system of %s is on %s" % (mounts["ext4"],
                                                                       on_ext4)),
            (os.path.join(mounts["btrfs"], "f"), disk, "the file system of %s is on %s"
             % (os.path.join(mounts["btrfs"], "f"), on_btrfs)),
            (disk, disk, "%s, a loop device" % disk),
            (p1, disk, on_ext4),
            (p2, disk, "/dev/%sp2, a partition of %s, a loop device" % (name, disk)),
            (os.path.join(mounts["tmpfs"], "f"), None, "the file system of %s (tmpfs) is "
             "on no block device" % os.path.join(mounts["tmpfs"], "f")),
            ("/dev/null", None, "/dev/null: neither a block device nor a file"),
            ("/etc/hostname/x", None, "/etc/hostname/x: Not a directory"),
        )
        for path, device, note in cases:
            with self.subTest(path):
                choice = smart.device_for(path)
                self.assertEqual(choice.device, device)
                if note is not None:
                    self.assertEqual(choice.note, note)

    def test_this_machines_root(self):
        # the disk under / is a block device whose number is /'s st_dev or
        # holds it as a partition
        choice = smart.device_for("/")
        root = os.stat("/").st_dev
        if choice.device is None:
            self.assertIn("on no block device", choice.note)
            return
        rdev = os.stat(choice.device).st_rdev
        self.assertTrue(rdev == root or os.path.exists(
            "/sys/dev/block/%d:%d/partition" % (os.major(root), os.minor(root))), choice)

    def test_smartctl_on_the_disk_found(self):
        choice = smart.device_for(os.path.join(FIXTURE["mounts"]["ext4"], "x"))
        summary, output = smart.ask(choice.device)
        self.assertEqual(summary.no_smart, "%s: Unable to detect device type" % choice.device)
        self.assertEqual(summary.exit_status, 1)  # bit 0: the device type is unknown
        self.assertEqual(summary.device, choice.device)
        verdict = smart.judge(summary, summary)
        self.assertEqual((verdict.result, verdict.reasons), (
            "none", ("no SMART: %s: Unable to detect device type" % choice.device,)))
        self.assertTrue(output.startswith(b"{"))


if __name__ == "__main__":
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if os.geteuid() != 0:
        print("skip: needs root (loop devices, mounts)")
        sys.exit(77)
    if missing:
        print("skip: missing " + ", ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=2)
