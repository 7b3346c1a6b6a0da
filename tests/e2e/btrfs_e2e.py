"""End-to-end tests of the native program's name query on btrfs.

The module makes a small btrfs image of its own on a tmpfs, loop-mounts it in a private mount
namespace, and gives each test a subvolume of its own, mounted by itself, so that a walk's root
is the test's fixture. MARROWBY names the program.
"""

import itertools
import os
import shutil
import subprocess
import tempfile
import unittest

import linked_tree
from posix_e2e import (CLEAR, PROGRAM, UNABLE, MountedTest, _enter_private_namespace, header,
                       link, link_at_the_bottom, run, scan_output, summary, touch, walk_files)

NOBODY = 65534
_base = None      # the tmpfs that holds the image and a copy of the program
_top = None       # the image's top-level subvolume, mounted
_device = None    # the loop device under it
_names = itertools.count(1)


def _tool_missing():
    for tool in ("mkfs.btrfs", "btrfs", "losetup", "setpriv"):
        if shutil.which(tool) is None:
            return "no %s here (btrfs-progs, util-linux)" % tool
    return None


def _make_image():
    """Mounts a fresh btrfs image; returns why not, or None."""
    global _base, _top, _device
    _base = tempfile.mkdtemp(prefix="marrowby-btrfs-")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "marrowby-btrfs", _base],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        return "no tmpfs for the image: " + mounted.stderr.strip()
    image = os.path.join(_base, "volume.img")
    with open(image, "wb") as f:
        f.truncate(128 << 20)
    made = subprocess.run(["mkfs.btrfs", "-q", "-f", image], capture_output=True, text=True)
    if made.returncode != 0:
        return "mkfs.btrfs failed: " + made.stderr.strip()
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        return "the kernel offers no loop device"
    found = subprocess.run(["losetup", "--find"], capture_output=True, text=True)
    if found.returncode != 0:
        return "no free loop device: " + found.stderr.strip()
    _top = os.path.join(_base, "top")
    os.mkdir(_top)
    mounted = subprocess.run(["mount", "-o", "loop", image, _top], capture_output=True, text=True)
    if mounted.returncode != 0:
        known = open("/proc/filesystems").read().split()
        if "btrfs" not in known:
            return "the kernel has no btrfs: " + mounted.stderr.strip()
        return "the image cannot be loop-mounted: " + mounted.stderr.strip()
    _device = subprocess.run(["losetup", "-n", "-O", "NAME", "-j", image], check=True,
                             capture_output=True, text=True).stdout.split()[0]
    # A copy of the program that an unprivileged user can run, wherever the build lies.
    shutil.copy(PROGRAM, os.path.join(_base, "marrowby"))
    return None


def setUpModule():
    if not os.access(PROGRAM, os.X_OK):
        raise RuntimeError("MARROWBY must name the native program, not %r" % PROGRAM)
    reason = _tool_missing() or _enter_private_namespace() or _make_image()
    if reason is not None:
        raise unittest.SkipTest(reason)


def tearDownModule():
    # The loop device goes with the last mount of the image (it was set up to clear itself).
    for point in (_top, _base):
        if point is not None and os.path.ismount(point):
            subprocess.run(["umount", "-l", point])
    if _base is not None:
        os.rmdir(_base)


AS_NOBODY = ["--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def run_unprivileged(arguments, how=AS_NOBODY):
    """Runs the program through setpriv with the given user and capabilities."""
    done = subprocess.run(["setpriv"] + how + [os.path.join(_base, "marrowby")] + arguments,
                          capture_output=True, timeout=120)
    decode = lambda data: data.decode("utf-8", "surrogateescape")
    return done.returncode, decode(done.stdout), decode(done.stderr)


# Only the capability to read every directory (the inode-paths answer), or root without it
# but with the one the tree search asks (CAP_SYS_ADMIN), or root without that one.
ONLY_READ_SEARCH = AS_NOBODY + ["--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]
WITHOUT_READ_SEARCH = ["--bounding-set=-dac_read_search"]
WITHOUT_SYS_ADMIN = ["--bounding-set=-sys_admin"]


def _crc32c(seed, data):
    """The CRC btrfs hashes names with: Castagnoli, reflected, no inversion around it."""
    crc = seed & 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def extref_order(names):
    """The order of names kept in extended references: by the hash of directory and name."""
    def key(name):
        parent = os.stat(os.path.dirname(name)).st_ino
        return _crc32c(parent, os.fsencode(os.path.basename(name)))
    return sorted(names, key=key)


def in_query_order(names):
    """The order btrfs keeps a file's names in: by the inode of the directory, and in one
    directory as they were made."""
    return sorted(names, key=lambda name: os.stat(os.path.dirname(name)).st_ino)


def listing(links, names, unable=False):
    return ("\nLinking file%s:\n" % ("s" if links > 2 else "") + "".join(n + "\n" for n in names)
            + (UNABLE if unable else ""))


class NameQuery(MountedTest):
    def volume(self):
        """A subvolume of the test's own, mounted by itself at a new directory."""
        name = "v%d" % next(_names)
        subprocess.run(["btrfs", "-q", "subvolume", "create", os.path.join(_top, name)],
                       check=True)
        return self.mount("-o", "subvol=" + name, _device)

    def test_root_gets_every_name_without_a_walk(self):
        v = self.volume()
        os.mkdir(v + "/a")
        target = touch(v + "/a/target")
        others = link(target, v + "/a/second", v + "/b/deep/third", v + "/c/line\nbreak",
                      os.fsdecode(v.encode() + b"/c/\xff\xfe-not-utf8"), v + "/d/fifth")
        # Enough files that a walk would show its progress.
        touch(v + "/bulk", 1500)
        expected = summary(target) + listing(6, in_query_order(others))
        self.assertRun([target], expected)
        # Reached through a symbolic link the target's own name is still left out.
        os.symlink("a", v + "/via")
        self.assertRun([v + "/via/target"],
                       summary(v + "/via/target") + listing(6, in_query_order(others)))

    def test_bind_mount_of_a_subdirectory_shows_only_names_below_it(self):
        v = self.volume()
        os.makedirs(v + "/inner/sub/deeper")
        target = touch(v + "/inner/target")
        # The same leaf, and a directory whose name begins like the mounted one's, outside.
        link(target, v + "/inner/sub/second", v + "/other/target", v + "/innerx/third")
        b = self.mount("--bind", v + "/inner")
        self.assertRun([b + "/target"],
                       summary(b + "/target") + listing(4, [b + "/sub/second"], unable=True))
        # Only the target's own name below the mount: the closing message follows the header.
        s = self.mount("--bind", v + "/inner/sub")
        self.assertRun([s + "/second"], summary(s + "/second") + listing(4, [], unable=True))

    def test_names_under_a_mount_point_are_not_printed(self):
        v = self.volume()
        for directory in ("covered", "a", "b", "d"):
            os.mkdir(v + "/" + directory)
        target = touch(v + "/target")
        link(target, v + "/covered/c", v + "/a/n", v + "/b/n", v + "/d/e")
        self.hide(v + "/covered")
        # The same subvolume over b: b/n leads to the target, but through another mount.
        self.mount("--bind", v + "/a", at=v + "/b")
        self.assertRun([target], summary(target) + listing(5, [v + "/a/n", v + "/d/e"],
                                                           unable=True))

    def test_a_subvolume_elsewhere_changes_nothing(self):
        v = self.volume()
        target = touch(v + "/target")
        others = link(target, v + "/x/second")
        # Subvolumes number their inodes alike: the first file of each is the same number.
        subprocess.run(["btrfs", "-q", "subvolume", "create", v + "/nested"], check=True)
        inside = touch(v + "/nested/first")
        link(inside, v + "/nested/y/again", v + "/nested/third")
        elsewhere = os.path.join(_top, "elsewhere%d" % next(_names))
        subprocess.run(["btrfs", "-q", "subvolume", "create", elsewhere], check=True)
        link(touch(elsewhere + "/first"), elsewhere + "/copy")
        self.assertEqual(os.stat(inside).st_ino, os.stat(target).st_ino)
        self.assertEqual(os.stat(elsewhere + "/first").st_ino, os.stat(target).st_ino)

        self.assertRun([target], summary(target) + listing(2, others))
        # A subvolume inside the mounted one shows its names below its own root.
        self.assertRun([inside], summary(inside) + listing(
            3, in_query_order([v + "/nested/y/again", v + "/nested/third"])))

    def test_unprivileged_run_walks_as_before(self):
        v = self.volume()
        os.makedirs(v + "/a/b")
        target = touch(v + "/a/target")
        names = link(target, v + "/a/b/second", v + "/c/third")
        touch(v + "/bulk", 2500)
        os.mkdir(v + "/covered")
        link(target, v + "/covered/hidden")
        self.hide(v + "/covered")
        expected = summary(target) + scan_output(walk_files(v, {v + "/covered"}), set(names), 4)
        self.assertTrue(expected.endswith("\n" + UNABLE))
        self.assertEqual(run_unprivileged(["-nobanner", target]), (0, expected, ""))

    def test_many_names(self):
        v = self.volume()
        target = touch(v + "/target")
        # More than the first answer holds: it must grow to bring every name.
        several = link(target, *("%s/several/name-%04d" % (v, n) for n in range(150)))
        self.assertRun([target], summary(target) + listing(151, several))

        # Past one inode-paths answer (4 KiB of paths): every name all the same, with no walk,
        # in directories at several depths.
        v = self.volume()
        target = touch(v + "/target")
        many = link(target, *("/".join([v] + ["d%d" % d for d in range(n % 7)] + ["n-%04d" % n])
                              for n in range(5000)))
        touch(v + "/bulk", 1500)
        self.assertRun([target], summary(target) + listing(5001, in_query_order(many)))

    def test_names_past_one_reference_item(self):
        # Long names in one directory: one reference item holds a few dozen, the rest are
        # extended references, which come after every plain one, ordered by their hash; more
        # of them than one search brings.
        v = self.volume()
        os.mkdir(v + "/a")
        target = touch(v + "/a/" + "t" * 250)
        made = link(target, *("%s/b/%04d-%s" % (v, n, "x" * 245) for n in range(1200)))
        others = link(target, v + "/c/last")
        code, out, err = run(["-nobanner", target])
        printed = out.split("\n")[5:-1]
        # How many the plain item took is the file system's to decide: as many as it printed
        # in the order they were made.
        plain = next(n for n, (a, b) in enumerate(zip(printed, made)) if a != b)
        self.assertTrue(20 < plain < 150, plain)
        # Both directories' plain references, by the directory's inode, then the extended ones.
        expected = in_query_order(made[:plain] + others) + extref_order(made[plain:])
        self.assertEqual((code, out, err),
                         (0, summary(target) + listing(1202, expected), ""))

    def test_nested_subvolume_and_bind_mount_past_one_answer(self):
        v = self.volume()
        subprocess.run(["btrfs", "-q", "subvolume", "create", v + "/nested"], check=True)
        os.makedirs(v + "/nested/inner/sub/deeper")
        target = touch(v + "/nested/inner/target")
        inside = link(target, *("%s/nested/inner/%s/n-%03d" % (v, ("sub", "sub/deeper")[n % 2], n)
                                for n in range(150)))
        outside = link(target, *("%s/nested/outside/n-%03d" % (v, n) for n in range(150)))
        self.assertRun([target], summary(target) + listing(301, in_query_order(inside + outside)))
        b = self.mount("--bind", v + "/nested/inner")
        shown = [b + n[len(v + "/nested/inner"):] for n in in_query_order(inside)]
        self.assertRun([b + "/target"], summary(b + "/target") + listing(301, shown, unable=True))

    def test_a_directory_past_the_lookups_reach_gets_the_walk(self):
        # The system gives a directory's path up to 4,080 bytes: past that the walk finds
        # every name, the deep one too, rather than the query leaving it out.
        v = self.volume()
        target = touch(v + "/target")
        many = link(target, *("%s/many/n-%03d" % (v, n) for n in range(500)))
        deep = link_at_the_bottom(v, ["%02d-" % level + "d" * 117 for level in range(36)],
                                  "target", "deep")
        self.assertGreater(len(os.path.dirname(deep)) - len(v), 4080)
        self.assertRun([target], summary(target) + scan_output([target] + many + [deep],
                                                               set(many + [deep]), 502))

    def test_capabilities_decide_between_query_and_walk(self):
        v = self.volume()
        target = touch(v + "/target")
        few = link(target, *("%s/few/n-%03d" % (v, n) for n in range(100)))
        touch(v + "/bulk", 1500)
        w = self.volume()
        other = touch(w + "/target")
        many = link(other, *("%s/many/n-%04d" % (w, n) for n in range(600)))
        touch(w + "/bulk", 1500)
        queried = (0, summary(target) + listing(101, few), "")
        walked = (0, summary(other) + scan_output(walk_files(w), set(many), 601), "")
        # The tree search answers CAP_SYS_ADMIN alone; the inode-paths answer, CAP_DAC_READ_SEARCH.
        self.assertEqual(run_unprivileged(["-nobanner", target], WITHOUT_READ_SEARCH), queried)
        self.assertEqual(run_unprivileged(["-nobanner", other], WITHOUT_READ_SEARCH),
                         (0, summary(other) + listing(601, many), ""))
        self.assertEqual(run_unprivileged(["-nobanner", target], ONLY_READ_SEARCH), queried)
        self.assertEqual(run_unprivileged(["-nobanner", target], WITHOUT_SYS_ADMIN), queried)
        # Refused the search, past one answer: the walk, from its first line.
        self.assertEqual(run_unprivileged(["-nobanner", other], ONLY_READ_SEARCH), walked)
        self.assertEqual(run_unprivileged(["-nobanner", other], WITHOUT_SYS_ADMIN), walked)


if __name__ == "__main__":
    unittest.main()


class EveryLinked(MountedTest):
    """--all from one search of the subvolume's tree, against the walk's --all (as nobody, whom
    the search refuses): the same reports in the metadata's fixed order. Subvolumes number their
    inodes alike, so a nested subvolume's or a snapshot's names mixed in would show."""

    volume = NameQuery.volume

    def assertFromMetadata(self, directory):
        code, out, err = run_unprivileged(["-nobanner", "-0", "--all", directory])
        self.assertEqual((code, err), (0, ""))
        walked = linked_tree.records(out)
        self.assertGreater(len(walked), 10)
        code, out, err = run(["-nobanner", "-0", "--all", directory])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(linked_tree.as_sets(linked_tree.records(out)),
                         linked_tree.as_sets(walked))
        expected = linked_tree.rendered(walked, directory)
        self.assertRun(["--all", directory], expected)
        # The walk's order is not the metadata's: the output above came from the metadata.
        self.assertNotEqual(run_unprivileged(["-nobanner", "--all", directory])[1], expected)

    def test_same_reports_as_the_walk_in_a_fixed_order(self):
        v = self.volume()
        linked_tree.build(v)
        subprocess.run(["btrfs", "-q", "subvolume", "create", v + "/in/nested"], check=True)
        linked_tree.build(v + "/in/nested", seed=7, files=300, groups=30)
        subprocess.run(["btrfs", "-q", "subvolume", "snapshot", v, v + "/in/snap"], check=True)
        for directory in (v + "/in", v, v + "/in/snap", v + "/in/snap/in", v + "/in/nested"):
            with self.subTest(directory=directory):
                self.assertFromMetadata(directory)

    def test_names_the_mount_does_not_show_leave_it_to_the_walk(self):
        v = self.volume()
        linked_tree.build(v)
        b = self.mount("--bind", v + "/in")
        for arguments in (["--all", b], ["-0", "--all", b]):
            self.assertEqual(run(["-nobanner"] + arguments),
                             run_unprivileged(["-nobanner"] + arguments))
