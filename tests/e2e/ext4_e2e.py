"""End-to-end tests of the native program's device scan on ext4.

Each test makes a small ext4 image of its own (mkfs.ext4, on a tmpfs), loop-mounts it in a
private mount namespace and makes its files and links there. The order the names come in is the
device's: by the block that holds each entry, then by its place in the block, and the names in
inline directories after every block; the tests read it from the device themselves, with the
blocks debugfs gives. MARROWBY names the program, MARROWBY_THREADS the test build, which runs a
command of the test's where the scan has listed the directories or read their blocks.
"""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import linked_tree
from posix_e2e import (PROGRAM, UNABLE, MountedTest, _enter_private_namespace, link,
                       run, summary, touch, walk_files)

TEST_BUILD = os.environ.get("MARROWBY_THREADS", "")
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
BLOCK = 4096
_base = None  # the tmpfs that holds the images and a copy of the program


def setUpModule():
    global _base
    if not os.access(PROGRAM, os.X_OK) or not os.access(TEST_BUILD, os.X_OK):
        raise RuntimeError("MARROWBY and MARROWBY_THREADS must name the programs")
    for tool in ("mkfs.ext4", "debugfs", "losetup", "setpriv"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("no %s here (e2fsprogs, util-linux)" % tool)
    reason = _enter_private_namespace()
    if reason is not None:
        raise unittest.SkipTest(reason)
    if not os.path.exists("/dev/loop-control"):
        raise unittest.SkipTest("the kernel offers no loop device")
    _base = tempfile.mkdtemp(prefix="marrowby-ext4-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "marrowby-ext4", _base], check=True)
    shutil.copy(PROGRAM, os.path.join(_base, "marrowby"))


def tearDownModule():
    if _base is not None:
        subprocess.run(["umount", "-l", _base])
        os.rmdir(_base)


def run_with(program, arguments, environment=None, how=()):
    done = subprocess.run(list(how) + [program, "-nobanner"] + arguments, capture_output=True,
                          timeout=120, env=dict(os.environ, **(environment or {})))
    decode = lambda data: data.decode("utf-8", "surrogateescape")
    return done.returncode, decode(done.stdout), decode(done.stderr)


def listing(links, names, then=""):
    return ("\nLinking file%s:\n" % ("s" if links > 2 else "") + "".join(n + "\n" for n in names)
            + then)


def walk_after(examined, printed, others, remaining):
    """What the walk prints once the scan printed its names: it skips those, counts the rest.
    Standard output is a pipe here, so the walk shows no progress."""
    out = []
    for path in examined:
        if path in others and path not in printed:
            out.append(path + "\n")
            remaining -= 1
            if remaining <= 1:
                return "".join(out)
    return "".join(out) + UNABLE


class Ext4Test(MountedTest):
    def ext4(self, *options):
        """A fresh ext4 of its own, mounted; sets self.device and returns the mount point."""
        made, image = tempfile.mkstemp(dir=_base, suffix=".img")
        os.ftruncate(made, 64 << 20)
        os.close(made)
        self.addCleanup(os.remove, image)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", str(BLOCK)] + list(options) + [image],
                       check=True)
        root = self.mount("-o", "loop", image)
        # Only root may read it: a walk as another user would name it on standard error.
        os.rmdir(root + "/lost+found")
        self.device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", root], check=True,
                                     capture_output=True, text=True).stdout.strip()
        self.root = root
        return root

    def device_order(self, names):
        """The names in the order the device holds their entries."""
        places = {}
        for name in names:
            directory = os.path.dirname(name)
            inside = "/" + os.path.relpath(directory, self.root).lstrip(".")
            blocks = subprocess.run(["debugfs", "-R", "blocks " + inside, self.device],
                                    check=True, capture_output=True, text=True).stdout.split()
            wanted = (os.stat(name).st_ino, os.fsencode(os.path.basename(name)))
            if not blocks:
                # Inline: after every block, by the directory's inode.
                places[name] = (1 << 62, os.stat(directory).st_ino)
                continue
            with open(self.device, "rb") as device:
                for block in map(int, blocks):
                    device.seek(block * BLOCK)
                    data = device.read(BLOCK)
                    at = 0
                    while at + 8 <= BLOCK:
                        inode, length, size = struct.unpack_from("<IHB", data, at)
                        if inode != 0 and (inode, data[at + 8:at + 8 + size]) == wanted:
                            places[name] = (block, at)
                        at += max(length, 8)
        self.assertEqual(sorted(places), sorted(names))
        return sorted(names, key=lambda name: places[name])

    def assertRun(self, arguments, expected, code=0, cwd=None):
        self.assertEqual(run(["-nobanner"] + arguments, cwd=cwd), (code, expected, ""))


class DeviceScan(Ext4Test):
    def test_names_in_many_directories_in_the_device_order(self):
        for options in ([], ["-O", "inline_data"]):
            with self.subTest(options=options):
                v = self.ext4(*options)
                os.makedirs(v + "/a/b")
                target = touch(v + "/a/target")
                # Names in several directories and depths, bytes that are no UTF-8, a newline.
                others = link(target, v + "/a/second", v + "/a/b/c/d/e/third",
                              os.fsdecode(v.encode() + b"/f/\xff\xfe-not-utf8"),
                              v + "/g/line\nbreak", v + "/h/" + "n" * 255)
                # One under another mount: the device shows it, this mount does not.
                hidden = link(target, v + "/covered/hidden")
                # Enough files that a walk would show its progress.
                touch(v + "/bulk", 1500)
                inline = [n for n in others if not subprocess.run(
                    ["debugfs", "-R", "blocks /" + os.path.relpath(os.path.dirname(n), v),
                     self.device], capture_output=True, text=True).stdout.split()]
                self.assertEqual(bool(inline), bool(options), inline)
                shown = self.device_order(others)
                self.hide(v + "/covered")
                self.assertRun([target], summary(target) + listing(7, shown, UNABLE))
                self.assertNotIn(hidden[0], shown)

    def test_large_hashed_directory(self):
        v = self.ext4()
        target = touch(v + "/target")
        os.mkdir(v + "/big")
        made = []
        for n in range(4000):
            name = "%s/big/entry-%04d-%s" % (v, n, "x" * 40)
            if n % 80 == 7:
                made += link(target, name)
            else:
                touch(name)
        attributes = subprocess.run(["lsattr", "-d", v + "/big"], check=True,
                                    capture_output=True, text=True).stdout.split()[0]
        self.assertIn("I", attributes)  # indexed by hash
        self.assertRun([target], summary(target) + listing(51, self.device_order(made)))

    def test_groups_of_files_only_between_groups_of_directories(self):
        # Small groups of few inodes: the files spill into groups that hold no directory.
        v = self.ext4("-g", "1024", "-N", "512", "-O", "^flex_bg")
        target = touch(v + "/target")
        names = []
        for n in range(8):
            names += link(target, "%s/d%d/name" % (v, n), "%s/d%d/sub/deep" % (v, n))
            touch("%s/d%d/file" % (v, n), 30)
        os.sync()
        table = subprocess.run(["dumpe2fs", self.device], check=True, capture_output=True,
                               text=True).stdout
        directories = [int(line.split(" directories")[0].split()[-1])
                       for line in table.splitlines() if " directories" in line]
        empty = directories.index(0)
        self.assertTrue(any(directories[empty:]), directories)
        self.assertRun([target], summary(target) + listing(17, self.device_order(names)))

    def test_bind_mount_of_a_subtree_walks(self):
        v = self.ext4()
        os.makedirs(v + "/inner/sub")
        target = touch(v + "/inner/target")
        inside = link(target, v + "/inner/sub/second")
        link(target, v + "/outside")
        b = self.mount("--bind", v + "/inner")
        files = walk_files(b)
        shown = [b + n[len(v + "/inner"):] for n in inside]
        expected = summary(b + "/target") + "\nLinking files:\n" + walk_after(
            files, [], shown, 3)
        self.assertRun([b + "/target"], expected)

    def test_user_who_cannot_read_the_device_walks(self):
        v = self.ext4()
        target = touch(v + "/target")
        names = link(target, v + "/a/second", v + "/b/c/third")
        touch(v + "/bulk", 2500)
        self.assertFalse(os.stat(self.device).st_mode & 0o004)
        expected = summary(target) + "\nLinking files:\n" + walk_after(
            walk_files(v), [], names, 3)
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        self.assertEqual(run_with(os.path.join(_base, "marrowby"), [target], how=as_nobody),
                         (0, expected, ""))


class Raced(Ext4Test):
    """The file system changes while the scan runs: the walk finds what the scan could not."""

    def test_changes_under_the_scan(self):
        cases = [
            # where the change happens, the change, the name the walk must find
            ("MARROWBY_TEST_AFTER_SCAN", "mv {v}/a/x {v}/a/renamed", "{v}/a/renamed"),
            ("MARROWBY_TEST_AFTER_LISTING", "mkdir {v}/new && mv {v}/a/x {v}/new/x",
             "{v}/new/x"),
        ]
        for stage, change, found in cases:
            with self.subTest(stage=stage):
                v = self.ext4()
                target = touch(v + "/target")
                others = link(target, v + "/a/x", v + "/b/y", v + "/c/z")
                touch(v + "/bulk", 1200)
                printed = [n for n in self.device_order(others) if n != v + "/a/x"]
                code, out, err = run_with(TEST_BUILD, [target], {stage: change.format(v=v)})
                after = [n for n in others if n != v + "/a/x"] + [found.format(v=v)]
                expected = summary(target) + listing(4, printed, walk_after(
                    walk_files(v), printed, after, 4 - len(printed)))
                self.assertEqual((code, out, err), (0, expected, ""))

    def test_a_name_gone_before_the_blocks_are_read_ends_as_the_walk_does(self):
        v = self.ext4()
        target = touch(v + "/target")
        others = link(target, v + "/a/x", v + "/b/y")
        code, out, err = run_with(TEST_BUILD, [target],
                                  {"MARROWBY_TEST_AFTER_LISTING": "rm %s/a/x" % v})
        printed = [v + "/b/y"]
        expected = summary(target, 3) + listing(3, printed, walk_after(
            walk_files(v), printed, printed, 2))
        self.assertEqual((code, out, err), (0, expected, ""))
        self.assertEqual(others[1], printed[0])


if __name__ == "__main__":
    unittest.main()


class EveryLinked(Ext4Test):
    """--all from the device's inode tables and directory blocks, against the walk's --all (as
    nobody, who cannot read the device): the same reports, in the metadata's fixed order; and
    where the image does not hold together, or changes under the pass, the walk's own output."""

    def walked(self, arguments):
        return run_with(os.path.join(_base, "marrowby"), arguments, how=AS_NOBODY)

    def linked_image(self, *options):
        v = self.ext4(*options)
        linked_tree.build(v)
        os.sync()
        return v

    def assertFromMetadata(self, directory):
        code, out, err = self.walked(["-0", "--all", directory])
        self.assertEqual((code, err), (0, ""))
        walked = linked_tree.records(out)
        self.assertGreater(len(walked), 10)
        code, out, err = run_with(PROGRAM, ["-0", "--all", directory])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(linked_tree.as_sets(linked_tree.records(out)),
                         linked_tree.as_sets(walked))
        expected = linked_tree.rendered(walked, directory)
        self.assertEqual(run_with(PROGRAM, ["--all", directory]), (0, expected, ""))
        # The walk's order is not the metadata's: the output above came from the metadata.
        self.assertNotEqual(self.walked(["--all", directory])[1], expected)

    def test_same_reports_as_the_walk_in_a_fixed_order(self):
        for options in ([], ["-O", "inline_data"], ["-g", "1024", "-N", "4096", "-O", "^flex_bg"]):
            with self.subTest(options=options):
                v = self.linked_image(*options)
                self.assertFromMetadata(v + "/in")
                self.assertFromMetadata(v)

    def corrupted(self, corrupt):
        """The linked image, corrupted while unmounted, mounted again: the run as root prints what
        the walk prints."""
        # Group descriptors checked by the older checksum, which debugfs recomputes for a change.
        v = self.linked_image("-g", "1024", "-N", "4096", "-O",
                              "^flex_bg,^metadata_csum,uninit_bg")
        image = subprocess.run(["losetup", "-n", "-O", "BACK-FILE", self.device], check=True,
                               capture_output=True, text=True).stdout.strip()
        subprocess.run(["umount", v], check=True)
        corrupt(image)
        subprocess.run(["mount", "-o", "loop", image, v], check=True)
        self.device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", v], check=True,
                                     capture_output=True, text=True).stdout.strip()
        for arguments in (["--all", v + "/in"], ["-0", "--all", v + "/in"]):
            expected = self.walked(arguments)
            self.assertEqual(run_with(PROGRAM, arguments), expected)

    def test_corrupted_images_give_what_the_walk_gives(self):
        def directory_block(image):
            block = int(subprocess.run(["debugfs", "-R", "blocks /in/a", image], check=True,
                                       capture_output=True, text=True).stdout.split()[0])
            with open(image, "r+b") as data:
                # The first entry's length runs past the block.
                data.seek(block * BLOCK + 4)
                data.write(struct.pack("<H", 0xFFF0))

        def debugfs(*requests):
            def change(image):
                for request in requests:
                    subprocess.run(["debugfs", "-w", "-R", request, image], check=True,
                                   capture_output=True)
            return change

        cases = [
            ("a directory block", directory_block),
            # Fewer inodes in use than the tables hold, in every group.
            ("group descriptors", debugfs(*["set_bg %d itable_unused 250" % g for g in range(16)]
                                          + ["set_bg %d checksum calc" % g for g in range(16)])),
            ("an inode's link count", debugfs("sif /in/fifo links_count 7")),
            ("an inode no longer in use", debugfs("sif /in/fifo links_count 0")),
        ]
        for why, corrupt in cases:
            with self.subTest(why=why):
                self.corrupted(corrupt)

    def test_changes_under_the_pass_give_what_the_walk_gives_after_them(self):
        cases = [
            ("MARROWBY_TEST_AFTER_LISTING", "mkdir {v}/in/new && ln {v}/in/fifo {v}/in/new/f"),
            ("MARROWBY_TEST_AFTER_SCAN", "mv {v}/out/fifo-again {v}/out/renamed"),
            ("MARROWBY_TEST_AFTER_SCAN", "ln {v}/in/fifo {v}/in/a/third"),
        ]
        for stage, change in cases:
            with self.subTest(change=change):
                v = self.linked_image()
                arguments = ["--all", v + "/in"]
                out = run_with(TEST_BUILD, arguments, {stage: change.format(v=v)})
                self.assertEqual(out, self.walked(arguments))


class ListOfFiles(Ext4Test):
    """The files of a list on one file system share one pass over the device: the reports are
    what each file's own run prints, one after another."""

    def test_one_pass_for_the_files_of_a_list(self):
        v = self.ext4()
        files = []
        for n in range(30):
            directory = "%s/d%d" % (v, n % 4)
            os.makedirs(directory, exist_ok=True)
            target = touch("%s/t%02d" % (directory, n))
            link(target, *["%s/e%d/l%02d-%d" % (v, k, n, k) for k in range(n % 4)])
            files.append(target)
        files[5:5] = [touch(v + "/single"), v + "/missing"]
        touch(v + "/bulk", 500)
        counter = os.path.join(_base, "passes")
        self.addCleanup(lambda: os.path.exists(counter) and os.remove(counter))
        count = {"MARROWBY_TEST_AFTER_SCAN": "echo >> " + counter}

        def passes():
            with open(counter) as made:
                got = len(made.read().splitlines())
            os.remove(counter)
            return got

        for null in ([], ["-0"]):
            with self.subTest(null=null):
                alone = [run_with(TEST_BUILD, null + [f], count) for f in files]
                self.assertEqual(passes(), sum(1 for n in range(30) if n % 4))
                expected = ""
                for code, out, err in alone:
                    if expected and not null and not expected.endswith("\n\n"):
                        expected += "\n"
                    expected += out
                errors = "".join(err for code, out, err in alone)
                listed = os.path.join(_base, "list")
                with open(listed, "wb") as out:
                    out.write(b"".join(os.fsencode(f) + b"\0" for f in files))
                self.assertEqual(run_with(TEST_BUILD, null + ["--files0-from=" + listed], count),
                                 (1, expected, errors))
                self.assertEqual(passes(), 1)
                self.assertEqual(run_with(TEST_BUILD, null + files, count), (1, expected, errors))
                self.assertEqual(passes(), 1)
