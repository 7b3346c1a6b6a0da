"""End-to-end tests under Wine of what the Windows program writes, and of how it ends when it
cannot: a full device, no standard output, a reader that goes away, a path that UTF-8 cannot
hold, and a path with control characters on the console.

Which directories a walk listed is read from their access times, set into the past first:
a listing moves them where the file system keeps access times as relatime does.
"""

import errno
import fcntl
import os
import subprocess
import time
import unittest

from output_e2e import F_GETPIPE_SZ, F_SETPIPE_SZ, queued
import wine_e2e
from wine_e2e import (EXE, WINE, WineCase, fill, index_line, link, redirected, system_texts,
                      touch)

LAUNCH = os.environ["WINE_LAUNCH"]

ERROR_FILE_NOT_FOUND = 2
ERROR_INVALID_HANDLE = 6
ERROR_INVALID_NAME = 123
ERROR_DISK_FULL = 112
# Windows says the first when a pipe's reader has gone; Wine says the second.
ERROR_NO_DATA = 232
ERROR_PIPE_NOT_CONNECTED = 233


def write_error(text):
    return redirected("marrowby: write error: %s\n" % text)


def start(args, stdout, exe=EXE, **options):
    return subprocess.Popen([WINE, exe, *args], stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.PIPE, **options)


def finish(process):
    err = process.communicate(timeout=120)[1]
    return process.returncode, err


class Writes(WineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.texts = system_texts(ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE, ERROR_DISK_FULL,
                                 ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED)
        r = cls.root
        # The walk never ends early: the third name lies outside the drive.
        cls.target = os.path.join(r, "drive", "t.txt")
        touch(cls.target)
        link(cls.target, os.path.join(r, "outside.txt"))
        cls.subdirectories = [os.path.join(r, "drive", "d%02d" % n) for n in range(10)]
        for directory in cls.subdirectories:
            fill(directory, 1000)
        link(cls.target, os.path.join(cls.subdirectories[-1], "second.txt"))
        cls.letter = cls.map_drive(os.path.join(r, "drive"))
        cls.path = cls.letter + r":\t.txt"
        cls.first = redirected(cls.path + "\n" + index_line(cls.target) +
                               "\tLinks:\t2\n\nLinking files:\nScanning")

    def setUp(self):
        for directory in [os.path.dirname(self.target)] + self.subdirectories:
            os.utime(directory, ns=(1, os.stat(directory).st_mtime_ns))

    def listed(self):
        return [d for d in self.subdirectories if os.stat(d).st_atime_ns != 1]

    def test_full_device_and_no_standard_output(self):
        # With no standard output at all there is no report: that is a failed write too.
        with open("/dev/full", "wb") as full:
            cases = [
                ("full device", dict(stdout=full), ERROR_DISK_FULL),
                ("closed", dict(stdout=None, preexec_fn=lambda: os.close(1)),
                 ERROR_INVALID_HANDLE),
            ]
            for label, options, code in cases:
                with self.subTest(label):
                    process = start(["-nobanner", self.path], **options)
                    self.assertEqual(finish(process), (1, write_error(self.texts[code])))
                    self.assertEqual(self.listed(), [])
                    self.setUp()

    def test_pipe_without_reader(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        process = start(["-nobanner", self.path], write_end)
        os.close(write_end)
        code, err = finish(process)
        self.assertEqual(code, 1)
        self.assertIn(err, [write_error(self.texts[c])
                            for c in (ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED)])
        self.assertEqual(self.listed(), [])

    def test_reader_that_goes_away_during_the_walk(self):
        """`| head -c 1` on a long walk: the pipe is one page small and filled so that the
        walk's first progress dot waits for room, and head starts once the summary is in."""
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        size = fcntl.fcntl(write_end, F_GETPIPE_SZ)
        os.write(write_end, b"x" * (size - len(self.first)))
        # On one CPU the walk reads alone, so what is listed is what the walk itself reached.
        one_cpu = {min(os.sched_getaffinity(0))}
        process = start(["-nobanner", self.path], write_end,
                        preexec_fn=lambda: os.sched_setaffinity(0, one_cpu))
        os.close(write_end)
        deadline = time.monotonic() + 60
        while queued(read_end) < size and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(queued(read_end), size)
        head = subprocess.run(["head", "-c", "1"], stdin=read_end, capture_output=True,
                              timeout=60)
        os.close(read_end)
        self.assertEqual(head.stdout, b"x")
        code, err = finish(process)
        self.assertEqual(code, 1)
        self.assertIn(err, [write_error(self.texts[c])
                            for c in (ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED)])
        # The walk stopped at its first thousand files, in the first directory it entered.
        self.assertEqual(self.listed(), self.subdirectories[:1])


class Texts(WineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.texts = system_texts(ERROR_FILE_NOT_FOUND, ERROR_INVALID_NAME)
        cls.letter = cls.map_drive(cls.root)

    def test_unpaired_surrogate_becomes_a_replacement_character(self):
        # Wine hands a Unix argument over as UTF-16 that is always paired, so a Windows
        # helper starts the program with the lone surrogate itself.
        program = "Z:" + os.path.abspath(EXE).replace("/", "\\")
        argument = self.letter + r":\a\uD800b.txt"
        done = subprocess.run([WINE, LAUNCH, program, "-nobanner", argument],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        message = "Error opening %s:\\a\ufffdb.txt:\n%s\n\n" % (
            self.letter, self.texts[ERROR_FILE_NOT_FOUND])
        self.assertEqual((done.returncode, done.stdout, done.stderr), (1, redirected(message), b""))

    def test_console_shows_control_characters_escaped(self):
        argument = self.letter + ":\\a\x1b]0;owned\x07\x1b[2Jb\tc.txt"
        code, shown, err = wine_e2e.BannerTests.run_on_terminal(["-nobanner", argument])
        # Windows names hold no control characters: the argument names nothing. A-Z lowered.
        message = ("Error opening %s:\\a\\x1b]0;owned\\a\\x1b[2jb\\tc.txt:\n%s\n\n" %
                   (self.letter, self.texts[ERROR_INVALID_NAME]))
        self.assertEqual((code, shown, err),
                         (1, b"\x1b[?25l" + redirected(message) + b"\x1b[?25h", b""))


if __name__ == "__main__":
    unittest.main()
