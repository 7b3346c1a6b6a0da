"""End-to-end tests under Wine of which file the argument names and which volume's names are
printed: Wine's directories are case-sensitive (a Unix directory may hold "T" and "t"), a
directory link may lead into another drive, and a directory may be traversed but not listed.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from wine_e2e import (CLEAR, DOSDEVICES, EXE, UNLOCATED, WINE, WineCase, link, redirected,
                      summary, touch)

NOBODY = 65534


class CaseTests(WineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Two different files whose names differ only in case.
        cls.two = os.path.join(cls.root, "two")
        touch(os.path.join(cls.two, "a", "T"))
        touch(os.path.join(cls.two, "a", "t"))
        cls.two_drive = cls.map_drive(cls.two)
        # One file whose names a\T and a\t differ only in case, and b\L.
        cls.one = os.path.join(cls.root, "one")
        touch(os.path.join(cls.one, "a", "T"))
        link(os.path.join(cls.one, "a", "T"), os.path.join(cls.one, "a", "t"))
        link(os.path.join(cls.one, "a", "T"), os.path.join(cls.one, "b", "L"))
        cls.one_drive = cls.map_drive(cls.one)

    def test_the_file_is_the_one_typed(self):
        d = self.two_drive
        for typed in ("T", "t"):
            with self.subTest(typed):
                self.assertRun(["-nobanner", d.upper() + ":\\a\\" + typed], 0,
                               redirected(summary(d + r":\a\t", os.path.join(self.two, "a", typed),
                                                  0)))

    def test_a_name_in_another_case_is_another_name(self):
        d = self.one_drive
        # Wine lists a directory sorted by name ignoring case: "a" before "b", "T" beside "t".
        for typed, other in (("t", "T"), ("T", "t")):
            with self.subTest(typed):
                found = CLEAR + d + ":\\a\\" + other + "\n" + CLEAR + d + r":\b\L" + "\n"
                self.assertRun(["-nobanner", d + ":\\a\\" + typed], 0,
                               redirected(summary(d + r":\a\t", os.path.join(self.one, "a", "T"),
                                                  2) + "\nLinking files:\nScanning" + found))


class DirectoryLinkTests(WineCase):
    """m:\\dl leads into drive n:, which holds the file and its other name."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.m = os.path.join(cls.root, "m")
        cls.n = os.path.join(cls.root, "n")
        touch(os.path.join(cls.m, "m.txt"))
        cls.target = os.path.join(cls.n, "inner", "t.txt")
        touch(cls.target)
        link(cls.target, os.path.join(cls.n, "other", "u.txt"))
        os.symlink(os.path.join(cls.n, "inner"), os.path.join(cls.m, "dl"))
        cls.m_drive = cls.map_drive(cls.m)
        cls.n_drive = cls.map_drive(cls.n)

    def test_names_are_the_other_drives(self):
        argument = self.m_drive + r":\dl\t.txt"
        self.assertRun(["-nobanner", argument], 0,
                       redirected(summary(argument, self.target, 1) + "\nLinking file:\nScanning" +
                                  CLEAR + self.n_drive + ":\\other\\u.txt\n"))


class OtherUserTests(unittest.TestCase):
    """Run as another user, with a prefix of that user's own: a directory it may traverse but
    not list (mode 711) still leads to the file the argument names."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="marrowby-wine-user-")
        cls.addClassCleanup(shutil.rmtree, cls.root)
        os.chmod(cls.root, 0o755)
        drive = os.path.join(cls.root, "drive")
        cls.target = os.path.join(drive, "noread", "X")
        touch(cls.target)
        link(cls.target, os.path.join(drive, "y"))
        os.chmod(os.path.join(drive, "noread"), 0o711)
        shutil.copy(EXE, os.path.join(drive, "marrowby.exe"))
        # The prefix: the test prefix's registry and C: drive, owned by the other user.
        cls.prefix = os.path.join(cls.root, "prefix")
        os.makedirs(os.path.join(cls.prefix, "dosdevices"))
        test_prefix = os.path.dirname(DOSDEVICES)
        for name in ("system.reg", "user.reg", "userdef.reg"):
            shutil.copy(os.path.join(test_prefix, name), cls.prefix)
        os.symlink(os.path.join(test_prefix, "drive_c"),
                   os.path.join(cls.prefix, "dosdevices", "c:"))
        os.symlink(drive, os.path.join(cls.prefix, "dosdevices", "m:"))
        for directory, _, files in os.walk(cls.prefix):
            for name in [directory] + [os.path.join(directory, f) for f in files]:
                os.lchown(name, NOBODY, NOBODY)
        cls.addClassCleanup(cls.as_nobody, [os.path.join(os.path.dirname(WINE), "wineserver"),
                                            "-k"])
        # The first start brings the prefix up to date and says so.
        cls.as_nobody([WINE, r"M:\marrowby.exe", "/?"])

    @classmethod
    def as_nobody(cls, command):
        environment = dict(os.environ, WINEPREFIX=cls.prefix, HOME=cls.prefix)
        result = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                 "--clear-groups", *command], env=environment,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return result.returncode, result.stdout, result.stderr

    def test_traverse_only_directory(self):
        expected = (summary(r"m:\noread\x", self.target, 1) + "\nLinking file:\nScanning" +
                    CLEAR + "m:\\y\n")
        self.assertEqual(self.as_nobody([WINE, r"M:\marrowby.exe", "-nobanner", r"M:\noread\X"]),
                         (0, redirected(expected), b""))


if __name__ == "__main__":
    unittest.main()
