"""End-to-end tests under Wine of which file the argument names and which volume's names are
printed: Wine's directories are case-sensitive (a Unix directory may hold "T" and "t"), a
directory link may lead into another drive or back into its own, a drive may map a directory of
another, a name may end in a dot or a space, and a directory may be traversed but not listed.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from wine_e2e import (CLEAR, DOSDEVICES, ERROR_INVALID_NAME, EXE, UNLOCATED, WINE, WineCase, link,
                      lower_ascii, redirected, short_path, summary, system_texts, touch)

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


class NameEndingTests(WineCase):
    """Names that end in a space or a dot, reached by their short name or verbatim: X\\"a " and
    X\\b are one file, X\\"c." and X\\e another; V holds "weird" and "weird." apart."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.texts = system_texts(ERROR_INVALID_NAME)
        r = cls.root
        for first, second in (("a ", "b"), ("c.", "e")):
            touch(os.path.join(r, "X", first))
            link(os.path.join(r, "X", first), os.path.join(r, "X", second))
        for name in ("weird", "weird.", "sp "):
            touch(os.path.join(r, "V", name))
        touch(os.path.join(r, "Dir", "One.TXT"))
        cls.d = cls.map_drive(r)
        # The short name as the system makes it, asked of the verbatim path that keeps the end.
        cls.short = {name: short_path("\\\\?\\" + cls.d.upper() + ":\\X\\" + name)[4:]
                     for name in ("a ", "c.")}

    def test_the_target_is_known_by_its_listed_name(self):
        # The walk lists X sorted by name: the target's own name comes first, and is skipped.
        d = self.d
        for argument, name, other in ((self.short["a "], "a ", "b"), (self.short["c."], "c.", "e"),
                                      ("\\\\?\\" + d.upper() + ":\\X\\a ", "a ", "b")):
            with self.subTest(argument):
                self.assertNotEqual(lower_ascii(argument), d + ":\\x\\" + name)
                self.assertRun(["-nobanner", argument], 0, redirected(
                    summary(lower_ascii(argument.replace("\\\\?\\", "")),
                            os.path.join(self.root, "X", name), 1) +
                    "\nLinking file:\nScanning" + CLEAR + d + ":\\X\\" + other + "\n"))

    def test_a_verbatim_path_is_opened_as_typed(self):
        d = self.d
        D = d.upper()
        opened = (("\\\\?\\" + D + ":\\V\\weird.", d + ":\\v\\weird.", "V/weird."),
                  ("\\\\?\\" + D + ":\\V\\sp ", d + ":\\v\\sp ", "V/sp "),
                  # The plain form drops the dot, as the system's full path does.
                  (D + ":\\V\\weird.", d + ":\\v\\weird", "V/weird"))
        for argument, printed, name in opened:
            with self.subTest(argument):
                self.assertRun(["-nobanner", argument], 0,
                               redirected(summary(printed, os.path.join(self.root, name), 0)))
        # ".." is a name like any other there, and no directory holds it.
        self.assertRun(["-nobanner", "\\\\?\\" + D + ":\\V\\..\\Dir\\One.TXT"], 1, redirected(
            "Error opening " + d + ":\\v\\..\\dir\\one.txt:\n" + self.texts[ERROR_INVALID_NAME] +
            "\n\n"))


class SpacesAndDotsTests(WineCase):
    """Names made of nothing but spaces and dots, which Wine spells back as nothing: X\\" ",
    X\\". ." and X\\".. " each beside another name of the same file; a directory " " at the root
    and one in Y, each holding a file whose other name lies elsewhere."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        r = cls.root
        for name, other in ((" ", "b"), (". .", "c"), (".. ", "d")):
            touch(os.path.join(r, "X", name))
            link(os.path.join(r, "X", name), os.path.join(r, "X", other))
        touch(os.path.join(r, " ", "r.txt"))
        link(os.path.join(r, " ", "r.txt"), os.path.join(r, "Z", "r2.txt"))
        touch(os.path.join(r, "Y", " ", "s.txt"))
        link(os.path.join(r, "Y", " ", "s.txt"), os.path.join(r, "s2.txt"))
        cls.d = cls.map_drive(r)
        cls.short = short_path("\\\\?\\" + cls.d.upper() + ":\\X\\ ")[4:]

    def report(self, printed, relative, other, walked=True):
        return (summary(printed, os.path.join(self.root, relative), 1) + "\nLinking file:\n" +
                ("Scanning" + CLEAR if walked else "") + self.d + ":\\" + other + "\n")

    def test_the_target_is_never_its_own_other_name(self):
        d, D = self.d, self.d.upper()
        self.assertNotIn(" ", self.short)
        cases = [("\\\\?\\" + D + ":\\X\\ ", d + ":\\x\\ ", "X/ ", "X\\b"),
                 ("\\\\?\\" + D + ":\\X\\. .", d + ":\\x\\. .", "X/. .", "X\\c"),
                 ("\\\\?\\" + D + ":\\X\\.. ", d + ":\\x\\.. ", "X/.. ", "X\\d"),
                 (self.short, lower_ascii(self.short), "X/ ", "X\\b")]
        for argument, printed, relative, other in cases:
            with self.subTest(argument):
                self.assertRun(["-nobanner", argument], 0,
                               redirected(self.report(printed, relative, other)))

    def test_files_in_a_directory_of_spaces_are_names(self):
        d = self.d
        for argument, relative, other in ((d + ":\\Z\\r2.txt", "Z/r2.txt", " \\r.txt"),
                                          (d + ":\\s2.txt", "s2.txt", "Y\\ \\s.txt")):
            with self.subTest(argument):
                self.assertRun(["-nobanner", argument], 0, redirected(
                    self.report(lower_ascii(argument), relative, other)))

    def test_every_linked_file_of_such_a_name(self):
        d, D = self.d, self.d.upper()
        # A file is its own folder; a directory's files are the ones under it, and no others.
        cases = [("\\\\?\\" + D + ":\\X\\ ", d + ":\\X\\ ", "X/ ", "X\\b"),
                 ("\\\\?\\" + D + ":\\ ", d + ":\\ \\r.txt", " /r.txt", "Z\\r2.txt"),
                 ("\\\\?\\" + D + ":\\Y\\ ", d + ":\\Y\\ \\s.txt", "Y/ /s.txt", "s2.txt")]
        for argument, printed, relative, other in cases:
            with self.subTest(argument):
                self.assertRun(["-nobanner", "-all", argument], 0,
                               redirected(self.report(printed, relative, other, walked=False)))


class DriveOfASubdirectoryTests(WineCase):
    """v: maps w:\\Dir, and w:\\loop links back to w:'s own root: the file w:\\Dir\\C.txt, whose
    other name w:\\E.txt lies outside what v: shows, is on w:, however it is reached."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.w = os.path.join(cls.root, "w")
        cls.target = os.path.join(cls.w, "Dir", "C.txt")
        touch(cls.target)
        link(cls.target, os.path.join(cls.w, "E.txt"))
        os.symlink(cls.w, os.path.join(cls.w, "loop"))
        cls.w_drive = cls.map_drive(cls.w)
        cls.v_drive = cls.map_drive(os.path.join(cls.w, "Dir"))

    def test_the_walk_covers_the_drive_that_holds_the_file(self):
        w, v = self.w_drive, self.v_drive
        found = CLEAR + w + ":\\E.txt\n"
        # A substituted drive given as the argument stays itself, as it always has.
        for argument, names in ((w.upper() + ":\\loop\\Dir\\C.txt", found),
                                (w.upper() + ":\\Dir\\C.txt", found),
                                (v.upper() + ":\\C.txt", UNLOCATED)):
            with self.subTest(argument):
                self.assertRun(["-nobanner", argument], 0, redirected(
                    summary(lower_ascii(argument), self.target, 1) + "\nLinking file:\nScanning" +
                    names))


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
        cls.lower = os.path.join(drive, "noread", "in.txt")
        touch(cls.lower)
        link(cls.lower, os.path.join(drive, "w.txt"))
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

    def test_the_printed_spelling_opens_what_the_typed_one_cannot_find(self):
        # The directory cannot be listed for a name in another case; the report's own spelling
        # needs no listing.
        expected = (summary(r"m:\noread\in.txt", self.lower, 1) + "\nLinking file:\nScanning" +
                    CLEAR + "m:\\w.txt\n")
        self.assertEqual(
            self.as_nobody([WINE, r"M:\marrowby.exe", "-nobanner", r"M:\noread\IN.TXT"]),
            (0, redirected(expected), b""))


if __name__ == "__main__":
    unittest.main()
