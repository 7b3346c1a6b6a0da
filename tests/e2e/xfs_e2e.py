"""End-to-end tests of the native program's name query on XFS with parent pointers.

No mkfs on Debian 12 makes such a file system: the module decompresses the shared fixture (an
empty XFS made with parent pointers) to a tmpfs, loop-mounts it in a private mount namespace,
and each test makes its files and links in a directory of its own; the kernel keeps a parent
pointer for every name. The order of the names is the file system's (its attribute order), so
the tests check every byte of the output but compare the listed names as a set, each once.
MARROWBY names the program.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import linked_tree
from posix_e2e import (PROGRAM, UNABLE, MountedTest, _enter_private_namespace, link,
                       link_at_the_bottom, scan_output, summary, touch, walk_files)

FIXTURE = os.environ.get("XFS_FIXTURE", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "fixtures",
    "xfs-parent-300M.img.xz"))
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
_base = None  # the tmpfs that holds the image and a copy of the program
_top = None   # the image, mounted
_image = None
_count = 0


def setUpModule():
    global _base, _top, _image
    if not os.access(PROGRAM, os.X_OK):
        raise RuntimeError("MARROWBY must name the native program, not %r" % PROGRAM)
    if not os.path.exists(FIXTURE):
        raise unittest.SkipTest("no fixture at %s (XFS_FIXTURE)" % FIXTURE)
    for tool in ("xz", "losetup", "setpriv"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("no %s here (xz-utils, util-linux)" % tool)
    reason = _enter_private_namespace()
    if reason is not None:
        raise unittest.SkipTest(reason)
    _base = tempfile.mkdtemp(prefix="marrowby-xfs-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "marrowby-xfs", _base], check=True)
    image = _image = os.path.join(_base, "volume.img")
    with open(image, "wb") as out:
        subprocess.run(["xz", "-dc", FIXTURE], stdout=out, check=True)
    _top = os.path.join(_base, "top")
    os.mkdir(_top)
    mounted = subprocess.run(["mount", "-o", "loop", image, _top], capture_output=True, text=True)
    if mounted.returncode != 0:
        raise unittest.SkipTest("the image cannot be mounted (XFS with parent pointers needs "
                                "Linux 6.10): " + mounted.stderr.strip())
    shutil.copy(PROGRAM, os.path.join(_base, "marrowby"))


def tearDownModule():
    for point in (_top, _base):
        if point is not None and os.path.ismount(point):
            subprocess.run(["umount", "-l", point])
    if _base is not None:
        os.rmdir(_base)


def run_as(arguments, how=()):
    done = subprocess.run(list(how) + [os.path.join(_base, "marrowby"), "-nobanner"] + arguments,
                          capture_output=True, timeout=120)
    decode = lambda data: data.decode("utf-8", "surrogateescape")
    return done.returncode, decode(done.stdout), decode(done.stderr)


class ParentPointers(MountedTest):
    def directory(self):
        global _count
        _count += 1
        made = os.path.join(_top, "t%d" % _count)
        os.mkdir(made)
        return made

    def assertListed(self, target, links, names, closing=""):
        """Every byte but the order of the names, which is the file system's; each once."""
        code, out, err = run_as([target])
        head = summary(target) + "\nLinking file%s:\n" % ("s" if links > 2 else "")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith(head) and out.endswith(closing), out)
        body = "\n" + out[len(head):len(out) - len(closing)]
        order = sorted(names, key=lambda name: body.find("\n" + name + "\n"))
        self.assertEqual(body, "\n" + "".join(name + "\n" for name in order))

    def test_names_in_several_directories_and_depths(self):
        t = self.directory()
        target = touch(t + "/target")
        others = link(target, t + "/second", t + "/a/b/c/d/deep",
                      os.fsdecode(t.encode() + b"/e/\xff-not-utf8"), t + "/f/line\nbreak")
        link(target, t + "/covered/hidden")
        os.makedirs(t + "/inner/sub")
        inside = link(target, t + "/inner/sub/below")
        touch(t + "/bulk", 1500)
        self.hide(t + "/covered")
        self.assertListed(target, 7, others + inside, UNABLE)
        # A bind mount of a subdirectory shows only what lies below it.
        b = self.mount("--bind", t + "/inner")
        self.assertListed(b + "/sub/below", 7, [], UNABLE)
        os.link(target, t + "/inner/also")
        self.assertListed(b + "/sub/below", 8, [b + "/also"], UNABLE)

    def test_more_names_than_one_answer_holds(self):
        t = self.directory()
        target = touch(t + "/target")
        # Some 3,000 records of 80 bytes and more: several answers of 64 KiB.
        names = link(target, *("%s/d%d/%04d-%s" % (t, n % 3, n, "x" * 50) for n in range(3000)))
        self.assertListed(target, 3001, names)

    def test_names_longer_than_path_max(self):
        t = self.directory()
        target = touch(t + "/target")
        chain = ["%02d-" % level + "d" * 150 for level in range(40)]
        deep = link_at_the_bottom(t, chain, "target", "deep")
        # Other tests walk the whole file system with a walk of their own in Python.
        self.addCleanup(shutil.rmtree, t + "/" + chain[0])
        near = link(target, t + "/near")[0]
        self.assertGreater(len(deep.encode()), 6000)
        # The parent pointers' order, which is the order the names were made in here; the walk
        # would meet near first, in the file pass of t.
        self.assertEqual(run_as([target]), (0, summary(target) + "\nLinking files:\n" + deep +
                                            "\n" + near + "\n", ""))
        self.assertEqual(run_as(["-0", target]), (0, "\0".join([target, deep, near, "", ""]), ""))

    def test_without_parent_pointers_root_walks(self):
        if shutil.which("mkfs.xfs") is None:
            self.skipTest("no mkfs.xfs here (xfsprogs)")
        image = os.path.join(_base, "plain.img")
        with open(image, "wb") as f:
            f.truncate(320 << 20)
        self.addCleanup(os.remove, image)
        # Debian 12's mkfs makes none; a newer one is told not to.
        made = subprocess.run(["mkfs.xfs", "-q", "-f", "-n", "parent=0", image],
                              capture_output=True)
        if made.returncode != 0:
            subprocess.run(["mkfs.xfs", "-q", "-f", image], check=True)
        v = self.mount("-o", "loop", image)
        target = touch(v + "/target")
        names = link(target, v + "/a/second", v + "/b/c/third")
        touch(v + "/bulk", 1500)
        expected = summary(target) + scan_output(walk_files(v), set(names), 3)
        self.assertEqual(run_as([target]), (0, expected, ""))

    def test_unprivileged_run_walks(self):
        t = self.directory()
        target = touch(t + "/target")
        names = link(target, t + "/a/second", t + "/b/c/third")
        touch(t + "/bulk", 2500)
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        expected = summary(target) + scan_output(walk_files(_top), set(names), 3)
        self.assertEqual(run_as([target], as_nobody), (0, expected, ""))


class EveryLinked(MountedTest):
    """--all from bulkstat and the parent pointers, against the walk's --all (as nobody, who may
    not ask them): the same reports, in the metadata's fixed order; and where the metadata does
    not add up, the walk's own output."""

    directory = ParentPointers.directory

    def assertFromMetadata(self, directory, incomplete=False):
        """With -0, reports that miss names (some lie outside a bind mount) end in exit code 2."""
        code, out, err = run_as(["-0", "--all", directory], AS_NOBODY)
        self.assertEqual((code, err), (2 if incomplete else 0, ""))
        walked = linked_tree.records(out)
        self.assertGreater(len(walked), 10)
        self.assertEqual(run_as(["-0", "--all", directory])[::2], (code, ""))
        self.assertEqual(linked_tree.as_sets(linked_tree.records(run_as(["-0", "--all",
                                                                          directory])[1])),
                         linked_tree.as_sets(walked))
        if incomplete:
            return
        expected = linked_tree.rendered(walked, directory)
        self.assertEqual(run_as(["--all", directory]), (0, expected, ""))
        # The walk's order is not the metadata's: the output above came from the metadata.
        self.assertNotEqual(run_as(["--all", directory], AS_NOBODY)[1], expected)

    def test_same_reports_as_the_walk_in_a_fixed_order(self):
        t = self.directory()
        linked_tree.build(t)
        self.assertFromMetadata(t + "/in")
        self.assertFromMetadata(t)
        # A bind mount of a subdirectory shows the names below it alone; nobody reaches it.
        b = tempfile.mkdtemp(dir=_base)
        os.chmod(b, 0o755)
        self.addCleanup(os.rmdir, b)
        self.mount("--bind", t + "/in", at=b)
        self.assertFromMetadata(b, incomplete=True)

    def test_a_count_that_does_not_add_up_gives_what_the_walk_gives(self):
        if shutil.which("xfs_db") is None:
            self.skipTest("no xfs_db here (xfsprogs)")
        t = self.directory()
        linked_tree.build(t)
        inode = os.lstat(t + "/in/fifo").st_ino

        def links(count):
            subprocess.run(["umount", _top], check=True)
            subprocess.run(["xfs_db", "-x", "-c", "inode %d" % inode, "-c",
                            "write core.nlinkv2 %d" % count, _image], check=True,
                           capture_output=True)
            subprocess.run(["mount", "-o", "loop", _image, _top], check=True)

        links(3)
        self.addCleanup(links, 2)
        for arguments in (["--all", t + "/in"], ["-0", "--all", t + "/in"]):
            walked = run_as(arguments, AS_NOBODY)
            # The walk finds two of the three names the count holds.
            if "-0" not in arguments:
                self.assertIn(UNABLE, walked[1])
            self.assertEqual(run_as(arguments), walked)


if __name__ == "__main__":
    unittest.main()
