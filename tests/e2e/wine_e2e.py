"""End-to-end tests of marrowby.exe under Wine.

Each fixture is a directory of real hard links mapped to a drive letter of the test run's own
prefix; the tests compare the exact bytes of stdout and stderr and the exit code. Wine has no
name query, so every file with several names goes through the drive walk, and it lists
directories sorted by name, so the walk's order is known.
"""

import fcntl
import os
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import tty
import unittest

WINE = os.environ["WINE_PROGRAM"]
EXE = os.environ["MARROWBY_EXE"]
FORMAT_MESSAGE = os.environ["WINE_FORMAT_MESSAGE"]
SHORT_PATH = os.environ["WINE_SHORT_PATH"]
DOSDEVICES = os.path.join(os.environ["WINEPREFIX"], "dosdevices")

BANNER = ("\nMarrowby v1.1 - Locate file hard links\n" + os.environ["MARROWBY_COPYRIGHT"] + "\n" +
          os.environ["MARROWBY_COMPANY"] + "\n\n")
USAGE_TAIL = (" [-nobanner] <file>\n"
              "-nobanner    Do not display the startup banner and copyright message.\n\n")
UNLOCATED = "Unable to locate remaining links.\n\n"
# What a match writes before its name, and what the fourth thousand files write.
CLEAR = "\r" + " " * 10 + "\r"
RESTART = "\r" + " " * 11 + "\rScanning"

ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3
ERROR_INVALID_NAME = 123


def redirected(text):
    """The bytes of text on a redirected stream: UTF-8, each "\\n" as "\\r\\n"."""
    return text.replace("\n", "\r\n").encode("utf-8")


def run(args, cwd=None, stdout=subprocess.PIPE, exe=EXE):
    result = subprocess.run([WINE, exe, *args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.PIPE, timeout=120)
    return result.returncode, result.stdout, result.stderr


def system_texts(*codes):
    """The system's texts for the codes, trimmed at the end as the program trims them."""
    result = subprocess.run([WINE, FORMAT_MESSAGE, *map(str, codes)], stdin=subprocess.DEVNULL,
                            capture_output=True, check=True, timeout=60)
    texts = result.stdout.decode("utf-8").split("\0")[:-1]
    assert len(texts) == len(codes), result
    return {code: text.rstrip(" \t\r\n\v\f") for code, text in zip(codes, texts)}


def short_path(path):
    """The system's 8.3 form of a path."""
    result = subprocess.run([WINE, SHORT_PATH, path], stdin=subprocess.DEVNULL,
                            capture_output=True, check=True, timeout=60)
    return result.stdout.decode("utf-8").rstrip("\0")


def lower_ascii(text):
    return text.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"))


def index_line(path):
    # Wine gives a file the index of its inode.
    return "\tIndex:\t0x%08X\n" % (os.stat(path).st_ino & 0xFFFFFFFF)


def summary(printed, path, links):
    return printed + "\n" + index_line(path) + "\tLinks:\t%d\n" % links


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"x")


def fill(directory, count):
    os.makedirs(directory, exist_ok=True)
    for n in range(count):
        os.close(os.open(os.path.join(directory, "f%05d" % n), os.O_CREAT | os.O_WRONLY, 0o644))


def link(existing, new):
    os.makedirs(os.path.dirname(new), exist_ok=True)
    os.link(existing, new)


def copy_program(directory, letter):
    """A copy of the program on the drive, by the name Wine will hand it as entry 0."""
    # Wine gives a program its full path in DOS form as entry 0, with the drive letter in upper
    # case; started by that form, the program gets exactly what the test passed.
    shutil.copy(EXE, os.path.join(directory, "MarrowBy.exe"))
    return letter.upper() + r":\MarrowBy.exe"


def windows(relative):
    return relative.replace("/", "\\")


class WineCase(unittest.TestCase):
    """Makes the class's fixture directory and maps drive letters to parts of it."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="marrowby-wine-")
        cls.addClassCleanup(shutil.rmtree, cls.root)

    @classmethod
    def map_drive(cls, directory):
        # The test modules share the prefix and may run side by side.
        for letter in "defghijklmnopqrstuvwxy":
            device = os.path.join(DOSDEVICES, letter + ":")
            try:
                os.symlink(directory, device)
            except FileExistsError:
                continue
            cls.addClassCleanup(os.remove, device)
            return letter
        raise RuntimeError("no free drive letter in " + DOSDEVICES)

    def assertRun(self, args, code, out, err=b"", **kwargs):
        self.assertEqual(run(args, **kwargs), (code, out, err))


class SummaryTests(WineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.texts = system_texts(ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME)
        r = cls.root
        touch(os.path.join(r, "single.txt"))
        touch(os.path.join(r, "mixed/ünï.txt"))
        touch(os.path.join(r, "Sub/rel.txt"))
        os.makedirs(os.path.join(r, "dir/inner/deeper"))
        touch(os.path.join(r, "Été 日本/Œuvre ß.txt"))
        # Six directories of 51 characters: the file's full path is over 320.
        cls.long_relative = "/".join("level%d_" % n + "d" * 44 for n in range(6)) + "/long.txt"
        touch(os.path.join(r, cls.long_relative))
        cls.letter = cls.map_drive(r)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_reports(self):
        d = self.letter
        up = d.upper()
        cases = [
            # (arguments, full path printed, file, Links value)
            ([d + r":\single.txt"], d + r":\single.txt", "single.txt", 0),
            # A-Z are lowered; the other letters keep their case.
            ([up + r":\MIXED\ÜNÏ.TXT"], d + r":\mixed\ÜnÏ.txt", "mixed/ünï.txt", 0),
            ([d + r":\dir"], d + r":\dir", "dir", 0),
            ([d + ":\\Été 日本\\Œuvre ß.txt"], d + ":\\Été 日本\\Œuvre ß.txt",
             "Été 日本/Œuvre ß.txt", 0),
            ([d + ":\\" + windows(self.long_relative)], d + ":\\" + windows(self.long_relative),
             self.long_relative, 0),
            (["\\\\?\\" + up + r":\Single.txt"], d + r":\single.txt", "single.txt", 0),
        ]
        for args, printed, relative, links in cases:
            with self.subTest(args=args):
                self.assertRun(["-nobanner", *args], 0,
                               redirected(summary(printed, self.path(relative), links)))

    def test_relative_argument_takes_the_current_directory_as_it_is(self):
        # The argument is lowered; the current directory keeps its case, and Wine gives the
        # drive letter of the current directory in upper case.
        printed = self.letter.upper() + r":\Sub\rel.txt"
        self.assertRun(["-nobanner", "REL.txt"], 0,
                       redirected(summary(printed, self.path("Sub/rel.txt"), 0)),
                       cwd=self.path("Sub"))

    def test_failed_opens(self):
        d = self.letter
        cases = [
            (d + r":\Missing.TXT", d + r":\missing.txt", ERROR_FILE_NOT_FOUND),
            (d + r":\no-such-dir\file.txt", d + r":\no-such-dir\file.txt", ERROR_PATH_NOT_FOUND),
            ("", "", ERROR_INVALID_NAME),
        ]
        for argument, printed, code in cases:
            with self.subTest(argument=argument):
                message = "Error opening %s:\n%s\n\n" % (printed, self.texts[code])
                self.assertRun(["-nobanner", argument], 1, redirected(message))


class UsageTests(WineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        touch(os.path.join(cls.root, "file.txt"))
        cls.letter = cls.map_drive(cls.root)
        cls.program = copy_program(cls.root, cls.letter)
        cls.usage = "usage: " + cls.program + USAGE_TAIL

    def test_usage(self):
        path = self.letter + r":\file.txt"
        for args in ([], ["-all"], [path, "/ALL", path], ["/?"], ["-?"], [path, "-?"],
                     ["/?", path], ["-all", "/?"], ["/All", "-?"]):
            with self.subTest(args=args):
                self.assertRun(["-nobanner", *args], 255, redirected(self.usage), exe=self.program)


class BannerTests(WineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        touch(os.path.join(cls.root, "file.txt"))
        touch(os.path.join(cls.root, "Ünï 日本.txt"))
        cls.letter = cls.map_drive(cls.root)
        cls.path = cls.letter + r":\file.txt"
        cls.report = summary(cls.path, os.path.join(cls.root, "file.txt"), 0)
        cls.program = copy_program(cls.root, cls.letter)
        cls.usage = "usage: " + cls.program + USAGE_TAIL

    def test_pipe_takes_the_banner_before_the_report(self):
        self.assertRun([self.path], 0, redirected(BANNER + self.report))

    def test_file_takes_only_the_report(self):
        with tempfile.TemporaryFile() as out:
            code, _, err = run([self.path], stdout=out)
            out.seek(0)
            self.assertEqual((code, out.read(), err),
                             (0, redirected(self.report), redirected(BANNER)))

    def test_console_gets_the_report_and_stderr_the_banner(self):
        name = self.letter + ":\\Ünï 日本.txt"
        report = summary(name, os.path.join(self.root, "Ünï 日本.txt"), 0)
        code, shown, err = self.run_on_terminal([name])
        # Wine's console draws the text on the terminal: tabs become spaces to the next
        # eighth column, and the cursor is hidden while it draws.
        self.assertEqual((code, shown, err),
                         (0, b"\x1b[?25l" + redirected(report.expandtabs(8)) + b"\x1b[?25h",
                          redirected(BANNER)))

    def test_switch(self):
        cases = [
            (["/?"], 255, BANNER + self.usage),
            ([], 255, BANNER + self.usage),
            (["-NOBANNER", self.path], 0, self.report),
            (["/NoBanner", self.path], 0, self.report),
            ([self.path, "/nobanner"], 0, self.report),
            (["-nobanner"], 255, self.usage),
            # Only the first copy is taken out; the second is a file's name.
            (["-nobanner", "-nobanner", self.path], 1,
             "Error opening Z:" + os.getcwd().replace("/", "\\") + "\\-nobanner:\n"
             "File not found.\n\n" + self.report),
        ]
        for args, code, out in cases:
            with self.subTest(args=args):
                self.assertRun(args, code, redirected(out), exe=self.program)

    @staticmethod
    def run_on_terminal(args):
        master, slave = os.openpty()
        try:
            tty.setraw(slave)
            # Wide enough that no line wraps.
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 200, 0, 0))
            result = subprocess.run([WINE, EXE, *args], stdin=subprocess.DEVNULL, stdout=slave,
                                    stderr=subprocess.PIPE, timeout=60)
            os.close(slave)
            slave = -1
            shown = b""
            while select.select([master], [], [], 10)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # every writer has closed the terminal
                    break
                if not chunk:
                    break
                shown += chunk
            return result.returncode, shown, result.stderr
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)


class WalkTests(WineCase):
    """Each walk gets a drive of its own, since it covers the whole drive."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cases = []
        long_dirs = "/".join("level%d_" % n + "d" * 44 for n in range(6))
        # (name, [other names], body after "Scanning"); each tree's target is "t.txt".
        layouts = [
            # The only other name comes first; a walk that went on would show a dot for the
            # thousand files after it.
            ("early", ["a.txt"], CLEAR + r"{d}:\a.txt" + "\n", {"rest": 1000}),
            # All of a directory's files before its subdirectories, each subdirectory in full.
            ("depth first", ["z.txt", "a/y.txt", "a/b/x.txt"],
             CLEAR + r"{d}:\z.txt" + "\n" + CLEAR + r"{d}:\a\y.txt" + "\n" + CLEAR +
             r"{d}:\a\b\x.txt" + "\n", {}),
            # If "a\back" were entered, the target would turn up under it as another name.
            ("directory link", ["b/x.txt", "c/y.txt"],
             CLEAR + r"{d}:\b\x.txt" + "\n" + CLEAR + r"{d}:\c\y.txt" + "\n", {}),
            ("long path", [long_dirs + "/deep.txt"],
             CLEAR + "{d}:\\" + windows(long_dirs) + "\\deep.txt\n", {}),
            ("non-ASCII", ["名前/Ünï ça.txt"], CLEAR + "{d}:\\名前\\Ünï ça.txt\n", {}),
            # The third name lies outside the drive: the walk runs to its end. The match comes
            # after the first thousand files, and the fourth thousand restarts the line.
            ("one outside", ["b/other.txt", "../outside.txt"],
             "." + CLEAR + r"{d}:\b\other.txt" + "\n" + ".." + RESTART + UNLOCATED,
             {"a": 1500, "c": 2600}),
        ]
        for name, others, body, bulk in layouts:
            top = os.path.join(cls.root, name, "drive")
            target = os.path.join(top, "t.txt")
            touch(target)
            for other in others:
                link(target, os.path.normpath(os.path.join(top, other)))
            for directory, count in bulk.items():
                fill(os.path.join(top, directory), count)
            if name == "directory link":
                os.makedirs(os.path.join(top, "a"))
                os.symlink("..", os.path.join(top, "a", "back"))
            letter = cls.map_drive(top)
            cls.cases.append((name, letter, target, len(others) + 1, body.format(d=letter)))

    def test_walks(self):
        for name, letter, target, links, body in self.cases:
            with self.subTest(name):
                header = "\nLinking file%s:\nScanning" % ("s" if links > 2 else "")
                self.assertRun(["-nobanner", letter + r":\t.txt"], 0,
                               redirected(summary(letter + r":\t.txt", target, links - 1) +
                                          header + body))

    def test_target_in_capitals_is_not_a_match(self):
        name, letter, target, links, body = self.cases[1]
        self.assertRun(["-nobanner", letter.upper() + r":\T.TXT"], 0,
                       redirected(summary(letter + r":\t.txt", target, links - 1) +
                                  "\nLinking files:\nScanning" + body))


class OwnNameTests(WineCase):
    """The target reached under another spelling than the one its directory lists: the walk
    must still know it, never print it, and so go on to every real other name."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # (case, argument, target file, other names in the walk's order)
        cls.cases = []

        top = cls.tree("case", "Ä.txt", ["sub/other.txt"])
        d = cls.map_drive(top)
        # Wine ignores the case of Ä, as Windows does; the argument's text only lowers A-Z.
        cls.cases.append(("other case", d + r":\ä.txt", top + "/Ä.txt", [d + r":\sub\other.txt"]))

        # The real name further on lies after the target's own directory: a walk that took the
        # target for another name would count it and stop before it.
        linked = ["a/second", "outside/third"]
        top = cls.tree("short name", "longdirectoryname/t", linked, directory_link=True)
        d = cls.map_drive(top)
        cls.short = short_path(d + r":\longdirectoryname")
        cls.cases.append(("short name", cls.short + r"\t", top + "/longdirectoryname/t",
                          [d + ":\\" + windows(name) for name in linked]))

        top = cls.tree("directory link", "longdirectoryname/t", linked, directory_link=True)
        d = cls.map_drive(top)
        cls.cases.append(("directory link", d + r":\dl\t", top + "/longdirectoryname/t",
                          [d + ":\\" + windows(name) for name in linked]))

        # One drive inside another: Wine gives the file's final path on the inner drive, while
        # the walk of the outer one meets it under the outer drive's letter.
        top = cls.tree("outer drive", "inner/Ä.txt", ["inner/sub/other.txt"])
        cls.map_drive(top + "/inner")
        d = cls.map_drive(top)
        for spelling in ("Ä.txt", "ä.txt"):
            cls.cases.append(("outer drive " + spelling, d + ":\\inner\\" + spelling,
                              top + "/inner/Ä.txt", [d + r":\inner\sub\other.txt"]))

    @classmethod
    def tree(cls, name, target, others, directory_link=False):
        top = os.path.join(cls.root, name, "drive")
        touch(os.path.join(top, target))
        for other in others:
            link(os.path.join(top, target), os.path.join(top, other))
        if directory_link:
            # Wine shows the Unix link as a directory link, which the walk does not enter.
            os.symlink("longdirectoryname", os.path.join(top, "dl"))
        return top

    def test_walk_prints_every_other_name_and_never_the_target(self):
        # Else the short name case would be the long name again.
        self.assertNotIn("longdirectoryname", self.short)
        for name, argument, target, others in self.cases:
            with self.subTest(name):
                header = "\nLinking file%s:\nScanning" % ("s" if len(others) > 1 else "")
                found = "".join(CLEAR + other + "\n" for other in others)
                self.assertRun(["-nobanner", argument], 0,
                               redirected(summary(lower_ascii(argument), target, len(others)) +
                                          header + found))


if __name__ == "__main__":
    unittest.main()
