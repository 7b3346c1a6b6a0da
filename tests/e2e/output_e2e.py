"""End-to-end tests of what the native program writes, and of how it ends when it cannot.

Each test mounts its own tmpfs in a private mount namespace (set up as in posix_e2e). Which
directories a walk listed is read from their access times: each tmpfs is mounted with
strictatime, so that every listing of a directory moves its access time.
"""

import errno
import fcntl
import os
import select
import signal
import struct
import subprocess
import termios
import threading
import time
import tty
import unittest

import posix_e2e
from posix_e2e import CLEAR, PROGRAM, UNABLE, MountedTest, header, scan_output, summary, touch

setUpModule = posix_e2e.setUpModule

F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
FIONREAD = termios.FIONREAD


def write_error(code):
    return "marrowby: write error: %s\n" % os.strerror(code)


def decode(data):
    return data.decode("utf-8", "surrogateescape")


def queued(descriptor):
    """How many bytes a pipe holds for its reader."""
    return struct.unpack("i", fcntl.ioctl(descriptor, FIONREAD, b"\0" * 4))[0]


def state(pid):
    """The scheduler's letter for a process: R running, S asleep, Z ended, ..."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class OutputTest(MountedTest):
    def volume(self):
        return self.mount("-t", "tmpfs", "-o", "strictatime", "marrowby-e2e")

    def unreachable_tree(self, directories, files):
        """A target whose third name lies under a mount, so that the walk never ends early,
        and below the root directories of files that the walk examines one after the other."""
        root = self.volume()
        target = touch(root + "/target")
        os.mkdir(root + "/covered")
        os.link(target, root + "/covered/third")
        self.hide(root + "/covered")
        subdirectories = [touch(root + "/d%02d" % n, files) for n in range(directories)]
        os.link(target, subdirectories[-1] + "/second")
        for directory in [root] + subdirectories:
            info = os.stat(directory)
            os.utime(directory, ns=(1, info.st_mtime_ns))
        return root, target, subdirectories

    def listed(self, directories):
        return [d for d in directories if os.stat(d).st_atime_ns != 1]

    def start(self, arguments, stdout, **options):
        return subprocess.Popen([PROGRAM, "-nobanner"] + arguments, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.PIPE, **options)

    def finish(self, process):
        err = process.communicate(timeout=120)[1]
        return process.returncode, decode(err)


class RefusedWrites(OutputTest):
    def test_full_device_and_closed_output_end_before_the_walk(self):
        root, target, subdirectories = self.unreachable_tree(3, 10)
        cases = [
            ("full device", dict(stdout=open("/dev/full", "wb")), errno.ENOSPC),
            ("closed", dict(stdout=None, preexec_fn=lambda: os.close(1)), errno.EBADF),
        ]
        for label, options, code in cases:
            with self.subTest(label):
                process = self.start([target], **options)
                self.assertEqual(self.finish(process), (1, write_error(code)))
                # The summary and the header are refused before the walk lists anything.
                self.assertEqual(self.listed([root] + subdirectories), [])
        cases[0][1]["stdout"].close()

    def test_short_report_to_a_full_device(self):
        root = self.volume()
        target = touch(root + "/single")
        with open("/dev/full", "wb") as full:
            self.assertEqual(self.finish(self.start([target], full)), (1, write_error(errno.ENOSPC)))

    def test_reader_that_goes_away_during_the_walk(self):
        """`| head -c 1` on a long walk: the pipe is made one page small and filled so that
        the walk's first progress dot waits for room, and head starts once the summary is in."""
        root, target, subdirectories = self.unreachable_tree(10, 1000)
        first = (summary(target) + header(3)).encode()
        for ignored in (True, False):
            with self.subTest(sigpipe_ignored=ignored):
                read_end, write_end = os.pipe()
                fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
                size = fcntl.fcntl(write_end, F_GETPIPE_SZ)
                os.write(write_end, b"x" * (size - len(first)))
                # Python ignores SIGPIPE, and its children inherit that unless restored. On one
                # CPU the walk reads alone, so what is listed is what the walk itself reached.
                process = self.start([target], write_end, restore_signals=not ignored,
                                     preexec_fn=lambda: os.sched_setaffinity(0, {min(
                                         os.sched_getaffinity(0))}))
                os.close(write_end)
                deadline = time.monotonic() + 60
                while queued(read_end) < size and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(queued(read_end), size)
                head = subprocess.run(["head", "-c", "1"], stdin=read_end, capture_output=True,
                                      timeout=60)
                os.close(read_end)
                self.assertEqual(head.stdout, b"x")
                expected = (1, write_error(errno.EPIPE)) if ignored else (-signal.SIGPIPE, "")
                self.assertEqual(self.finish(process), expected)
                # One thousand files examined, in the first directory after the root's own.
                self.assertEqual(len(self.listed(subdirectories)), 1)
                for directory in [root] + subdirectories:
                    os.utime(directory, ns=(1, os.stat(directory).st_mtime_ns))


class NonBlockingPipe(OutputTest):
    def test_read_late_loses_nothing(self):
        root = self.volume()
        target = touch(root + "/target")
        os.mkdir(root + "/names")
        others = [root + "/names/name-%05d" % n for n in range(6000)]
        for other in others:
            os.link(target, other)
        expected = summary(target) + scan_output(posix_e2e.walk_files(root), set(others), 6001)
        self.assertGreater(len(expected), 4 * 65536)
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        process = self.start([target], write_end)
        os.close(write_end)
        # Late: not before the pipe is full and the program waits for room, asleep. Writes of
        # under a hundred bytes leave less than that free in each of the pipe's pages.
        full = fcntl.fcntl(read_end, F_GETPIPE_SZ) - 100 * fcntl.fcntl(read_end, F_GETPIPE_SZ) // 4096
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            if queued(read_end) >= full and state(process.pid) == "S":
                break
            time.sleep(0.01)
        out = b""
        while chunk := os.read(read_end, 65536):
            out += chunk
        os.close(read_end)
        self.assertEqual(self.finish(process), (0, ""))
        self.assertEqual(decode(out), expected)


class ControlCharacters(OutputTest):
    # (name, as a terminal shows it)
    NAMES = [
        ("title\x1b]0;owned\x07", "title\\x1b]0;owned\\a"),
        ("clear\x1b[2J", "clear\\x1b[2J"),
        ("over\rwrite", "over\\rwrite"),
        ("x\n\tIndex:\t0x00000000", "x\\n\\tIndex:\\t0x00000000"),
        ("back\\slash", "back\\\\slash"),
        ("c1\u009b2J", "c1\\u009b2J"),
        ("byte\udcff", "byte\\xff"),
        ("délé\x7f", "délé\\x7f"),
    ]

    def tree(self):
        root = self.volume()
        os.mkdir(root + "/dir\tname")
        target = touch(root + "/dir\tname/" + self.NAMES[0][0])
        for name, _ in self.NAMES[1:]:
            os.link(target, os.fsencode(root + "/" + name))
        return root, target

    def expected(self, root, target, shown):
        others = [root + "/" + n for n, _ in self.NAMES[1:]]
        text = summary(target) + scan_output(posix_e2e.walk_files(root), set(others),
                                             len(self.NAMES), terminal=shown)
        if shown:
            for (name, visible) in self.NAMES:
                text = text.replace(name, visible)
            text = text.replace("dir\tname", "dir\\tname")
        return text

    def test_pipe_gets_the_names_byte_for_byte(self):
        root, target = self.tree()
        process = self.start([target], subprocess.PIPE)
        out, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, decode(out), decode(err)),
                         (0, self.expected(root, target, False), ""))

    def test_terminal_shows_them_escaped(self):
        root, target = self.tree()
        master, slave = os.openpty()
        tty.setraw(slave)
        process = self.start([target], slave)
        os.close(slave)
        shown = b""
        while select.select([master], [], [], 60)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the program has closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        self.assertEqual(self.finish(process), (0, ""))
        self.assertEqual(decode(shown), self.expected(root, target, True))


class SlowList(OutputTest):
    def test_reports_reach_a_pipe_while_the_list_waits_for_its_writer(self):
        root = self.volume()
        single = touch(root + "/single")
        stdin, sink = os.pipe()
        try:
            process = subprocess.Popen([PROGRAM, "-nobanner", "--files0-from=-"], stdin=stdin,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        finally:
            os.close(stdin)
        try:
            os.write(sink, single.encode() + b"\0")
            report = summary(single).encode()
            got = b""
            while len(got) < len(report) and select.select([process.stdout], [], [], 10)[0]:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                got += chunk
            self.assertEqual(decode(got), summary(single),
                             "the report while the list's writer still holds it open")
        finally:
            os.close(sink)
        self.assertEqual(decode(process.stdout.read()), "")
        self.assertEqual(self.finish(process), (0, ""))
        process.stdout.close()


class Limits(OutputTest):
    def test_out_of_memory(self):
        if posix_e2e.sanitized():
            self.skipTest("a sanitized build cannot start within a small address space")
        root = self.volume()
        target = touch(root + "/target")
        os.mkdir(root + "/covered")
        os.link(target, root + "/covered/second")
        self.hide(root + "/covered")
        # The walk keeps a directory's subdirectories for its second pass: 200,000 of them
        # take more than the few megabytes left above what the program needs to start.
        os.mkdir(root + "/big")
        directory = os.open(root + "/big", os.O_RDONLY | os.O_DIRECTORY)
        for n in range(200000):
            os.mkdir("d%06d" % n, dir_fd=directory)
        os.close(directory)
        done = subprocess.run(["sh", "-c", 'ulimit -v 12000 && exec "$0" -nobanner "$1"',
                               PROGRAM, target], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        self.assertEqual((done.returncode, decode(done.stderr)), (1, "marrowby: out of memory\n"))
        self.assertTrue(decode(done.stdout).startswith(summary(target) + header(2)))

    def test_endless_list_in_little_memory(self):
        """/dev/zero and a pipe whose writer never stops: the reports come as the list is read,
        in bounded memory, until the time limit ends the program."""
        if posix_e2e.sanitized():
            self.skipTest("a sanitized build cannot start within a small address space")
        root = self.volume()
        single = touch(root + "/single")
        linked = touch(root + "/linked")
        os.link(linked, root + "/second")
        empty = "Error opening :\n%s\n\n" % os.strerror(errno.ENOENT)
        # The program fits in a few megabytes: only what it keeps of the list could take more.
        limited = 'ulimit -v 150000 && exec timeout 5 "$0" -nobanner --files0-from="$1"'
        for source, name, report in (("/dev/zero", None, empty),
                                     ("-", single, summary(single)),
                                     ("-", linked, None)):
            with self.subTest(source=source, name=name):
                code, out, err = self.run_on_endless_list(limited, source, name)
                # Ended by the time limit alone, with nothing said of memory.
                self.assertEqual((code, err), (124, ""))
                if report is None:
                    # Reports that wait for a walk are held, within their bound.
                    self.assertEqual(out, "")
                else:
                    reports = out.split(report)
                    self.assertGreater(len(reports), 1000)
                    self.assertEqual(set(reports[:-1]), {""} if report == empty else {"", "\n"})

    def run_on_endless_list(self, command, source, name):
        """Runs the shell command with the program and the list's source, standard input a pipe
        whose writer repeats the name for ever where one is given; gives the exit code, the
        first megabyte of the output, and the errors."""
        if name is None:
            stdin, writer = subprocess.DEVNULL, None
        else:
            stdin, sink = os.pipe()

            def write_for_ever(chunk=(name.encode() + b"\0") * 4096):
                try:
                    while True:
                        os.write(sink, chunk)
                except BrokenPipeError:
                    pass
                finally:
                    os.close(sink)

            writer = threading.Thread(target=write_for_ever)
        process = subprocess.Popen(["sh", "-c", command, PROGRAM, source], stdin=stdin,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if writer is not None:
            os.close(stdin)
            writer.start()
        kept = bytearray()

        def drain():
            for chunk in iter(lambda: process.stdout.read1(65536), b""):
                if len(kept) < 1 << 20:
                    kept.extend(chunk)

        reader = threading.Thread(target=drain)
        reader.start()
        err = process.stderr.read()
        code = process.wait(timeout=120)
        reader.join(timeout=60)
        if writer is not None:
            writer.join(timeout=60)
        process.stdout.close()
        process.stderr.close()
        return code, decode(bytes(kept[:1 << 20])), decode(err)

    def test_open_file_without_any_name(self):
        root = self.volume()
        descriptor = os.open(root + "/gone", os.O_CREAT | os.O_RDWR)
        self.addCleanup(os.close, descriptor)
        os.unlink(root + "/gone")
        path = "/proc/self/fd/%d" % descriptor
        done = subprocess.run([PROGRAM, "-nobanner", path], stdin=subprocess.DEVNULL,
                              capture_output=True, pass_fds=(descriptor,), timeout=60)
        index = os.fstat(descriptor).st_ino & 0xFFFFFFFF
        self.assertEqual((done.returncode, decode(done.stdout), decode(done.stderr)),
                         (0, "%s\n\tIndex:\t0x%08X\n\tLinks:\t0\n" % (path, index), ""))


if __name__ == "__main__":
    unittest.main()
