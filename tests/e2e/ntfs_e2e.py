"""End-to-end tests of the native program on NTFS through ntfs-3g and lowntfs-3g.

Each test makes an NTFS image of its own with mkntfs on a tmpfs, and mounts it through a loop
device with ntfs-3g or lowntfs-3g in the module's private mount namespace. Root reads the
names from the file's record through libntfs-3g; a user who may not read the device, or a run
where the library is hidden, walks. MARROWBY names the program.
"""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import linked_tree
from posix_e2e import (CLEAR, PROGRAM, UNABLE, MountedTest, _enter_private_namespace, header,
                       link as linked, touch, walk_files)

NOBODY = 65534
LIBRARY = "libntfs-3g.so.89"
_base = None  # the tmpfs that holds the images and a copy of the program


def _tool_missing():
    for tool in ("mkntfs", "ntfs-3g", "lowntfs-3g", "losetup", "setpriv", "setfattr"):
        if shutil.which(tool) is None:
            return "no %s here (ntfs-3g, util-linux, attr)" % tool
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    return None


def setUpModule():
    global _base
    if not os.access(PROGRAM, os.X_OK):
        raise RuntimeError("MARROWBY must name the native program, not %r" % PROGRAM)
    reason = _tool_missing() or _enter_private_namespace()
    if reason is not None:
        raise unittest.SkipTest(reason)
    _base = tempfile.mkdtemp(prefix="marrowby-ntfs-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "marrowby-ntfs", _base], check=True)
    # A copy of the program that an unprivileged user can run, wherever the build lies.
    shutil.copy(PROGRAM, os.path.join(_base, "marrowby"))


def tearDownModule():
    if _base is not None:
        subprocess.run(["umount", "-l", _base])
        os.rmdir(_base)


def library_path():
    found = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in found.splitlines():
        if line.strip().startswith(LIBRARY + " "):
            return line.split("=>")[-1].strip()
    return None


def run_as(arguments, nobody=False):
    how = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] \
        if nobody else []
    done = subprocess.run(how + [os.path.join(_base, "marrowby"), "-nobanner"] + arguments,
                          capture_output=True, timeout=120)
    decode = lambda data: data.decode("utf-8", "surrogateescape")
    return done.returncode, decode(done.stdout), decode(done.stderr)


def summary(display, others):
    return "%s\n\tIndex:\t0x%08X\n\tLinks:\t%d\n" % (display, os.stat(display).st_ino & 0xFFFFFFFF,
                                                     others)


def walked(root, others, shown):
    """What the walk prints after a summary of shown other names: each other name in the order
    the walk examines them, and nothing after the last (the walk ends there)."""
    return header(shown + 1) + "".join(CLEAR + path + "\n" for path in walk_files(root)
                                       if path in others)


def short_name(path, name):
    subprocess.run(["setfattr", "-n", "system.ntfs_dos_name", "-v", name, path], check=True)


def mark_dirty(image):
    """Sets the dirty flag of the volume's $VOLUME_INFORMATION, in $MFT and in $MFTMirr."""
    with open(image, "r+b") as f:
        boot = f.read(512)
        sector, = struct.unpack_from("<H", boot, 0x0B)
        cluster = sector * boot[0x0D]
        mft, mirror = struct.unpack_from("<QQ", boot, 0x30)
        per = struct.unpack_from("<b", boot, 0x40)[0]
        size = per * cluster if per > 0 else 1 << -per
        for lcn in (mft, mirror):
            at = lcn * cluster + 3 * size  # record 3: $Volume
            f.seek(at)
            record = bytearray(f.read(size))
            place, = struct.unpack_from("<H", record, 0x14)
            while True:
                kind, length = struct.unpack_from("<II", record, place)
                if kind == 0xFFFFFFFF:
                    raise RuntimeError("$Volume has no volume information")
                if kind == 0x70:
                    value, = struct.unpack_from("<H", record, place + 0x14)
                    flags = place + value + 10
                    # The last two bytes of a sector hold its update sequence number.
                    assert flags % sector < sector - 2
                    record[flags] |= 1
                    f.seek(at)
                    f.write(record)
                    break
                place += length


def rename_in_index(image, old, new):
    """Renames the entry of a directory's index that holds old, and not the name in its file's
    record: the record then holds a name that no directory lists. Names of one length, in a
    directory small enough that its index root holds every entry."""
    old, new = old.encode("utf-16-le"), new.encode("utf-16-le")
    assert len(old) == len(new)
    size = 1024
    with open(image, "r+b") as f:
        data = bytearray(f.read())
        renamed = 0
        for at in range(0, len(data), size):
            if data[at:at + 4] != b"FILE":
                continue
            record = data[at:at + size]
            usa, count = struct.unpack_from("<HH", record, 4)
            usn = bytes(record[usa:usa + 2])
            ends = [n * 512 - 2 for n in range(1, count)]
            if any(record[end:end + 2] != usn for end in ends):
                continue
            # The last two bytes of each sector are kept in the update sequence array.
            for n, end in enumerate(ends, 1):
                record[end:end + 2] = record[usa + 2 * n:usa + 2 * n + 2]
            place, = struct.unpack_from("<H", record, 0x14)
            while place + 8 <= size:
                kind, length = struct.unpack_from("<II", record, place)
                if kind == 0xFFFFFFFF or length == 0:
                    break
                found = record.find(old, place, place + length)
                if kind == 0x90 and found >= 0:  # $INDEX_ROOT
                    record[found:found + len(old)] = new
                    for n, end in enumerate(ends, 1):
                        record[usa + 2 * n:usa + 2 * n + 2] = record[end:end + 2]
                        record[end:end + 2] = usn
                    data[at:at + size] = record
                    renamed += 1
                    break
                place += length
        assert renamed == 1, renamed
        f.seek(0)
        f.write(data)


class Ntfs(MountedTest):
    def image(self):
        """A fresh NTFS image, removed afterwards."""
        image = tempfile.mktemp(dir=_base, suffix=".img")
        with open(image, "wb") as f:
            f.truncate(32 << 20)
        subprocess.run(["mkntfs", "-F", "-Q", "-q", image], check=True, capture_output=True)
        self.addCleanup(os.remove, image)
        return image

    def volume(self, driver="ntfs-3g", *options, image=None, loop=True):
        """The image (a fresh one by default) mounted through a loop device of its own (or
        as the file itself) by driver at a new directory; undone afterwards, if not before."""
        device = image or self.image()
        if loop:
            device = subprocess.run(["losetup", "-f", "--show", device], check=True,
                                    capture_output=True, text=True).stdout.strip()
            self.addCleanup(self.detach, device)
        at = tempfile.mkdtemp(prefix="v", dir=_base)
        self.addCleanup(os.rmdir, at)
        subprocess.run([driver] + list(options) + [device, at], check=True,
                       capture_output=True)
        self.addCleanup(subprocess.run, ["umount", at], capture_output=True)
        return at

    @staticmethod
    def detach(device):
        # The server lets go of the device a moment after its mount is gone.
        for _ in range(50):
            if subprocess.run(["losetup", "-d", device], capture_output=True).returncode == 0:
                return
            time.sleep(0.1)

    def hide_library(self):
        path = library_path()
        if path is None:
            self.skipTest("no %s to hide" % LIBRARY)
        subprocess.run(["mount", "--bind", "/dev/null", path], check=True)
        self.addCleanup(subprocess.run, ["umount", path], check=True)

    def assertQuery(self, target, others, count, unable=False):
        """The record's names, in its order, without a walk: compared as a set of lines."""
        code, out, err = run_as([target])
        self.assertEqual((code, err), (0, ""))
        head = summary(target, count - 1) + "\nLinking file%s:\n" % ("s" if count > 2 else "")
        self.assertTrue(out.startswith(head), out)
        lines = out[len(head):]
        if unable:
            self.assertTrue(lines.endswith(UNABLE), out)
            lines = lines[:-len(UNABLE)]
        self.assertEqual(sorted(lines.splitlines()), sorted(others), out)

    def assertWalk(self, root, target, others, shown, nobody=True):
        self.assertEqual(run_as([target], nobody=nobody),
                         (0, summary(target, shown) + walked(root, others, shown), ""))

    def test_short_names_are_no_links(self):
        # Both count a separate short name in st_nlink, unless told posix_nlink. Where the
        # target's directory holds no short name of it, ntfs-3g does not say whether the file
        # has one elsewhere: the count holds it, and the walk takes it off where it meets it;
        # lowntfs-3g answers for the file's first directory whichever is asked.
        for driver, options, counted, deep_shown in (("ntfs-3g", (), True, 3),
                                                     ("lowntfs-3g", (), True, 2),
                                                     ("ntfs-3g", ("-o", "posix_nlink"), False, 2),
                                                     ("lowntfs-3g", ("-o", "posix_nlink"), False,
                                                      2)):
            with self.subTest(driver=driver, options=options):
                v = self.volume(driver, *options)
                touch(v + "/bulk", 50)
                alone = touch(v + "/single file.txt")
                short_name(alone, "SINGLE~1.TXT")
                target = touch(v + "/longtarget.txt")
                short_name(target, "LONGTA~1.TXT")
                others = linked(target, v + "/other.txt")
                os.makedirs(v + "/a/b/c")
                deep = touch(v + "/a/b/c/deep name.txt")
                short_name(deep, "DEEPNA~1.TXT")
                deeper = linked(deep, v + "/x/one.txt", v + "/x/y/two.txt")
                self.assertEqual(os.stat(target).st_nlink, 3 if counted else 2)
                for nobody in (False, True):
                    self.assertEqual(run_as([alone], nobody=nobody),
                                     (0, summary(alone, 0), ""))
                self.assertQuery(target, others, 2)
                self.assertWalk(v, target, others, 1)
                self.assertQuery(deeper[1], [deep, deeper[0]], 3)
                self.assertWalk(v, deeper[1], [deep, deeper[0]], deep_shown)
                # Every linked file: the file of one name and a short name is none of them.
                code, out, err = run_as(["-0", "--all", v])
                self.assertEqual((code, err), (0, ""))
                records = out.split("\0\0")
                self.assertEqual(records[-1], "")
                self.assertEqual({frozenset(r.split("\0")) for r in records[:-1]},
                                 {frozenset([target] + others), frozenset([deep] + deeper)})

    def test_names_from_the_record(self):
        v = self.volume()
        target = touch(v + "/target")
        others = linked(target, v + "/a/second", v + "/b/c/d/e/f/g/deep", v + "/b/third",
                        v + "/unicode/\u00e9t\u00e9 \u65e5\u672c")
        os.rename(v + "/b/third", v + "/b/renamed")
        others[2] = v + "/b/renamed"
        touch(v + "/bulk", 1200)
        self.assertQuery(target, others, 5)
        self.assertQuery(others[1], [target] + others[:1] + others[2:], 5)
        # A name under another mount is left out, and said to be.
        self.hide(v + "/a")
        self.assertQuery(target, others[1:], 5, unable=True)

    def test_a_bind_mount_of_a_directory_shows_only_its_names(self):
        v = self.volume()
        os.makedirs(v + "/inner/sub")
        target = touch(v + "/inner/target")
        linked(target, v + "/inner/sub/second", v + "/outer/third")
        b = self.mount("--bind", v + "/inner")
        self.assertQuery(b + "/target", [b + "/sub/second"], 3, unable=True)

    def test_the_walk_stands_in_where_the_record_cannot_be_read(self):
        v = self.volume()
        target = touch(v + "/target")
        others = linked(target, v + "/a/second", v + "/b/third")
        self.assertWalk(v, target, others, 2, nobody=True)
        # Mounted from the image file itself, the mount is no block device's: nothing ties it
        # to what the record would be read from.
        f = self.volume(image=self.image(), loop=False)
        linked(touch(f + "/target"), f + "/a/second")
        self.assertWalk(f, f + "/target", [f + "/a/second"], 1, nobody=False)
        self.hide_library()
        self.assertWalk(v, target, others, 2, nobody=False)

    def test_the_walk_stands_in_where_windows_left_the_volume_unsafe(self):
        # Made unsafe once unmounted, as Windows leaves it: marked dirty (for a check), or with
        # its memory in hiberfil.sys (ntfs-3g then mounts it read-only).
        for unsafe in ("dirty", "hibernated"):
            with self.subTest(unsafe=unsafe):
                image = self.image()
                v = self.volume(image=image)
                linked(touch(v + "/target"), v + "/a/second")
                if unsafe == "hibernated":
                    with open(v + "/hiberfil.sys", "wb") as f:
                        f.write(b"HIBR" + bytes(8188))
                subprocess.run(["umount", v], check=True)
                if unsafe == "dirty":
                    mark_dirty(image)
                v = self.volume(image=image)
                self.assertWalk(v, v + "/target", [v + "/a/second"], 1, nobody=False)

    def test_own_name_as_listed_where_case_is_ignored(self):
        v = self.volume("lowntfs-3g", "-o", "ignore_case")
        touch(v + "/bulk", 20)
        os.mkdir(v + "/dir")
        target = touch(v + "/dir/target")
        others = linked(target, v + "/dir/other", v + "/more/third")
        typed = v + "/DIR/TARGET"
        self.assertQuery(typed, others, 3)
        self.assertWalk(v, typed, others, 2)

    def test_own_name_as_listed_where_names_are_stored_in_another_case(self):
        # Made by ntfs-3g as stored, then found ignoring case, and listed in lower case: the
        # record's names are printed as the mount lists them, the target's own among them.
        image = self.image()
        v = self.volume(image=image)
        os.mkdir(v + "/Dir")
        linked(touch(v + "/Dir/Target"), v + "/Dir/Other", v + "/More/Third")
        subprocess.run(["umount", v], check=True)
        v = self.volume("lowntfs-3g", "-o", "ignore_case", image=image)
        self.assertEqual(sorted(os.listdir(v + "/Dir")), ["other", "target"])
        for typed in ("Dir/Target", "dir/target", "DIR/TARGET"):
            with self.subTest(typed=typed):
                others = [v + "/dir/other", v + "/more/third"]
                self.assertQuery(v + "/" + typed, others, 3)
                self.assertWalk(v, v + "/" + typed, others, 2)

    def test_a_stream_is_none_of_the_names(self):
        # Without streams_interface=windows a name may hold a colon, and its directory lists it:
        # it is a name.
        v = self.volume()
        os.mkdir(v + "/dir")
        target = touch(v + "/dir/target")
        colon = linked(target, v + "/dir/target:name")
        self.assertQuery(colon[0], [target], 2)
        self.assertWalk(v, colon[0], [target], 1)
        # With it, "NAME:STREAM" reaches the file itself, but no directory lists it: every real
        # name is another, from the record and from the walk alike, -0 too (lowntfs-3g has no
        # such paths). The library is hidden last: mounting and making volumes take it.
        for library in (True, False):
            with self.subTest(library=library):
                v = self.volume("ntfs-3g", "-o", "streams_interface=windows")
                if not library:
                    self.hide_library()
                touch(v + "/bulk", 20)
                os.mkdir(v + "/dir")
                target = touch(v + "/dir/longtarget.txt")
                # Counted as a link, and no name.
                short_name(target, "LONGTA~1.TXT")
                others = [target] + linked(target, v + "/more/other")
                self.assertEqual(os.stat(target).st_nlink, 3)
                stream = target + ":stream"
                with open(stream, "w") as f:
                    f.write("data")
                self.assertNotIn("longtarget.txt:stream", os.listdir(v + "/dir"))
                self.assertQuery(stream, others, 3)
                self.assertWalk(v, stream, others, 2)
                in_order = [path for path in walk_files(v) if path in others]
                self.assertEqual(run_as(["-0", stream], nobody=True),
                                 (0, "\0".join([stream] + in_order) + "\0\0", ""))
                code, out, err = run_as(["-0", stream])
                self.assertEqual((code, sorted(out.split("\0")), err),
                                 (0, sorted([stream] + others + ["", ""]), ""))

    def test_a_name_no_directory_lists_is_left_to_the_walk(self):
        # The record holds dir/listed-by-no-index; the directory's index lists the entry as
        # dir/listed-by-no-indey. The mount shows only the second: the walk finds it.
        image = self.image()
        v = self.volume(image=image)
        os.mkdir(v + "/dir")
        touch(v + "/dir/a")
        target = touch(v + "/target")
        linked(target, v + "/dir/listed-by-no-index")
        subprocess.run(["umount", v], check=True)
        rename_in_index(image, "listed-by-no-index", "listed-by-no-indey")
        v = self.volume(image=image)
        listed = v + "/dir/listed-by-no-indey"
        self.assertEqual(sorted(os.listdir(v + "/dir")), ["a", "listed-by-no-indey"])
        self.assertFalse(os.path.lexists(v + "/dir/listed-by-no-index"))
        self.assertEqual(run_as([v + "/target"]),
                         (0, summary(v + "/target", 1) + header(2) + listed + "\n", ""))
        self.assertEqual(run_as(["-0", v + "/target"]),
                         (0, "\0".join([v + "/target", listed, "", ""]), ""))


class EveryLinked(MountedTest):
    """--all from the MFT's records, against the walk's --all (as nobody, who may not read the
    device): the same reports, in the metadata's fixed order, short names no links; and where a
    record does not hold together, or the mount lists names in another case, the walk's own
    output."""

    image = Ntfs.image
    volume = Ntfs.volume
    detach = staticmethod(Ntfs.detach)

    def linked_volume(self, driver="ntfs-3g", *options):
        v = self.volume(driver, *options)
        linked_tree.build(v)
        # A short name of its own, and one of a file of two names: neither is a link.
        short_name(touch(v + "/in/a/Single long name.txt"), "SINGLE~1.TXT")
        short_name(touch(v + "/in/Two long names.txt"), "TWOLON~1.TXT")
        linked(v + "/in/Two long names.txt", v + "/out/The other one.txt")
        return v

    def assertFromMetadata(self, directory):
        code, out, err = run_as(["-0", "--all", directory], nobody=True)
        self.assertEqual((code, err), (0, ""))
        walked = linked_tree.records(out)
        self.assertGreater(len(walked), 10)
        code, out, err = run_as(["-0", "--all", directory])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(linked_tree.as_sets(linked_tree.records(out)),
                         linked_tree.as_sets(walked))
        expected = self.rendered(walked, directory)
        self.assertEqual(run_as(["--all", directory]), (0, expected, ""))
        # The walk's order is not the metadata's: the output above came from the metadata.
        self.assertNotEqual(run_as(["--all", directory], nobody=True)[1], expected)

    @staticmethod
    def rendered(reports, directory):
        """linked_tree's rendering, each report counting its names: the mount's count holds
        short names too."""
        under = directory.rstrip("/") + "/"
        ordered = []
        for names in reports:
            head = min((name for name in names if name.startswith(under)), key=os.fsencode)
            ordered.append([head] + sorted((name for name in names if name != head),
                                           key=os.fsencode))
        ordered.sort(key=lambda names: os.fsencode(names[0]))
        return "\n".join(summary(names[0], len(names) - 1) + header(len(names))
                         + "".join(name + "\n" for name in names[1:]) for names in ordered)

    def assertAsTheWalk(self, directory):
        for arguments in (["--all", directory], ["-0", "--all", directory]):
            self.assertEqual(run_as(arguments), run_as(arguments, nobody=True))

    def test_same_reports_as_the_walk_in_a_fixed_order(self):
        for driver, options in (("ntfs-3g", ()), ("lowntfs-3g", ()),
                                ("ntfs-3g", ("-o", "posix_nlink"))):
            with self.subTest(driver=driver, options=options):
                v = self.linked_volume(driver, *options)
                self.assertFromMetadata(v + "/in")
                self.assertFromMetadata(v)

    def test_names_listed_in_another_case_give_what_the_walk_gives(self):
        v = self.linked_volume("lowntfs-3g", "-o", "ignore_case")
        self.assertAsTheWalk(v + "/in")

    def test_a_spoilt_record_gives_what_the_walk_gives(self):
        v = self.linked_volume()
        device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", v], check=True,
                                capture_output=True, text=True).stdout.strip()
        record = os.lstat(v + "/in/fifo").st_ino

        def spoil(offset, data):
            """Writes data at the offset of the fifo's record, the volume unmounted (ntfs-3g
            keeps records it has read), and gives back what was there."""
            subprocess.run(["umount", v], check=True)
            with open(device, "r+b") as f:
                boot = f.read(512)
                sector, = struct.unpack_from("<H", boot, 0x0B)
                cluster = sector * boot[0x0D]
                mft, = struct.unpack_from("<Q", boot, 0x30)
                per = struct.unpack_from("<b", boot, 0x40)[0]
                size = per * cluster if per > 0 else 1 << -per
                at = mft * cluster + record * size + (offset if offset >= 0 else sector + offset)
                f.seek(at)
                kept = f.read(len(data))
                f.seek(at)
                f.write(data)
            subprocess.run(["ntfs-3g", device, v], check=True, capture_output=True)
            return kept

        # A count of names that is not the record's; a sector whose fixup fails.
        for offset, data in ((0x12, b"\x07\x00"), (-2, b"\xef\xbe")):
            with self.subTest(offset=offset):
                kept = spoil(offset, data)
                self.assertAsTheWalk(v + "/in")
                spoil(offset, kept)
        self.assertFromMetadata(v + "/in")

if __name__ == "__main__":
    unittest.main()
