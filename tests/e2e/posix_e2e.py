"""End-to-end tests of the native program on real file systems.

Each test mounts a tmpfs of its own in a private mount namespace, so that the walk's root is
the fixture and nothing outside it is walked. MARROWBY names the program.
"""

import ctypes
import errno
import os
import random
import re
import select
import socket
import subprocess
import sys
import tempfile
import tty
import unittest

PROGRAM = os.environ.get("MARROWBY", "")
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Off a terminal the walk writes no progress: a name found is a line of its own. On a terminal it
# first clears the progress line.
CLEAR = ""
TERMINAL_CLEAR = "\r" + " " * 10 + "\r"
RESET = "\r" + " " * 11 + "\rScanning"
UNABLE = "Unable to locate remaining links.\n\n"
USAGE = ("usage: {0} [-nobanner] [-0] <file>...\n"
         "       {0} [-nobanner] [-0] --all DIR\n"
         "       {0} [-nobanner] [-0] --files0-from=F\n"
         "-nobanner    Do not display the startup banner and copyright message.\n"
         "-0, --null   End every name with a NUL and write nothing else to standard output.\n"
         "--all DIR    Report on every file under DIR that has other names.\n"
         "--files0-from=F\n"
         "             Read the files from F, each ended by a NUL; - reads standard input.\n"
         "--help       Display this usage text and exit.\n"
         "--version    Display the program's name and version and exit.\n"
         "--           Take every argument after it as a file name.\n\n")

CLONE_NEWNS = 0x00020000
_skip_reason = None


def _enter_private_namespace():
    """Gives this process mounts of its own; returns why not, or None."""
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "no private mount namespace: " + os.strerror(ctypes.get_errno())
    made = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True, text=True)
    if made.returncode != 0:
        return "mounts cannot be made private: " + made.stderr.strip()
    return None


def setUpModule():
    global _skip_reason
    if not os.access(PROGRAM, os.X_OK):
        raise RuntimeError("MARROWBY must name the native program, not %r" % PROGRAM)
    _skip_reason = _enter_private_namespace()
    if _skip_reason is None:
        probe = tempfile.mkdtemp(prefix="marrowby-e2e-")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "marrowby-e2e", probe],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            _skip_reason = "no tmpfs: " + mounted.stderr.strip()
        else:
            subprocess.run(["umount", probe], check=True)
        os.rmdir(probe)
    if _skip_reason is not None:
        raise unittest.SkipTest(_skip_reason)


def run_on_pty(arguments):
    """The program with standard output on a terminal (raw mode): its code and what the
    terminal received."""
    leader, follower = os.openpty()
    tty.setraw(follower)
    try:
        process = subprocess.Popen([PROGRAM] + arguments, stdin=subprocess.DEVNULL,
                                   stdout=follower, stderr=subprocess.DEVNULL)
    finally:
        os.close(follower)
    received = b""
    while select.select([leader], [], [], 120)[0]:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the last writer is gone
            break
        if not chunk:
            break
        received += chunk
    os.close(leader)
    return process.wait(timeout=120), received.decode("utf-8", "surrogateescape")


def run(arguments, cwd=None, stdout=subprocess.PIPE):
    done = subprocess.run([PROGRAM] + arguments, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=120)
    decode = lambda data: data.decode("utf-8", "surrogateescape") if data is not None else None
    return done.returncode, decode(done.stdout), decode(done.stderr)


# A bare interpreter of its own starts the program under a 4 MiB stack limit and writes its exit
# code and peak resident size (KiB) to the descriptor given first. A process's ru_maxrss also
# counts the size of the process it was forked from, so the fork must not come from this one.
MEASURED_RUN = """
import os, resource, sys
report = int(sys.argv[1])
with open("/proc/self/status") as status:
    launcher = int(next(line for line in status if line.startswith("VmHWM:")).split()[1])
pid = os.fork()
if pid == 0:
    os.close(report)
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    resource.setrlimit(resource.RLIMIT_STACK, (4 << 20, hard))
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
os.write(report, b"%d %d %d" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss, launcher))
"""

# The peak allowed for the walk of 15,000 levels. The program alone starts at some 2.5 MiB and
# find -samefile walks that tree in some 7 MiB; 16 MiB leaves about 900 bytes a level beyond the
# start, where a walk that kept every level's full path would need some 225 MB.
DEEP_WALK_PEAK_KIB = 16 * 1024


def run_measured(arguments):
    """run() under the 4 MiB stack limit, with the program's peak resident size in KiB."""
    read_end, write_end = os.pipe()
    try:
        done = subprocess.run(
            [sys.executable, "-I", "-S", "-c", MEASURED_RUN, str(write_end), PROGRAM] + arguments,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(write_end,), timeout=120)
        os.close(write_end)
        write_end = -1
        report = os.read(read_end, 100)
    finally:
        if write_end >= 0:
            os.close(write_end)
        os.close(read_end)
    if done.returncode != 0 or not report:
        raise RuntimeError("the measured run failed: %r" % done)
    code, peak, launcher = map(int, report.split())
    # The peak counted is the larger of the program's and the launcher's: the bound must lie
    # above the launcher's for the check to be the program's.
    if launcher >= DEEP_WALK_PEAK_KIB:
        raise RuntimeError("the launcher alone takes %d KiB" % launcher)
    decode = lambda data: data.decode("utf-8", "surrogateescape")
    return code, decode(done.stdout), decode(done.stderr), peak


def sanitized(path=None):
    """Whether the program (or the one at path) is built with a sanitizer."""
    with open(path or PROGRAM, "rb") as program:
        data = program.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def summary(display, links=None):
    info = os.stat(display)
    count = links if links is not None else info.st_nlink
    return "%s\n\tIndex:\t0x%08X\n\tLinks:\t%d\n" % (display, info.st_ino & 0xFFFFFFFF, count - 1)


def header(links, terminal=False):
    return "\nLinking file%s:\n%s" % ("s" if links > 2 else "", "Scanning" if terminal else "")


def walk_files(directory, not_entered=()):
    """The non-directories in the order the walk examines them: a directory's files in listing
    order, then each subdirectory in listing order; links and mount points are not entered."""
    with os.scandir(directory) as listing:
        entries = list(listing)
    files = [e.path for e in entries if not e.is_dir(follow_symlinks=False)]
    for entry in entries:
        if entry.is_dir(follow_symlinks=False) and entry.path not in not_entered:
            files += walk_files(entry.path, not_entered)
    return files


def link_at_the_bottom(root, names, existing, new):
    """Makes each directory of names inside the one before, relative to the one before (the
    whole path may be too long for the system), links root's existing there as new, and returns
    the link's full path."""
    top = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    directory = os.dup(top)
    for name in names:
        os.mkdir(name, dir_fd=directory)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
        os.close(directory)
        directory = below
    os.link(existing, new, src_dir_fd=top, dst_dir_fd=directory)
    os.close(top)
    os.close(directory)
    return root + "/" + "/".join(names) + "/" + new


def scan_output(examined, other_names, links, terminal=False):
    """What the walk prints after the summary, given the order in which it examines files; the
    progress only on a terminal."""
    out = [header(links, terminal)]
    remaining, count, dots = links, 0, 0
    for path in examined:
        if path in other_names:
            out.append((TERMINAL_CLEAR if terminal else "") + path + "\n")
            remaining -= 1
            if remaining <= 1:
                return "".join(out)
        count += 1
        if count % 1000 == 0 and terminal:
            if dots == 3:
                out.append(RESET)
                dots = 0
            else:
                dots += 1
                out.append(".")
    return "".join(out) + UNABLE


def link(target, *names):
    """Gives target each of the names, making their directories."""
    for name in names:
        os.makedirs(os.path.dirname(name), exist_ok=True)
        os.link(target, name)
    return list(names)


def touch(path, count=None):
    if count is None:
        with open(path, "w"):
            pass
        return path
    os.makedirs(path, exist_ok=True)
    for n in range(count):
        touch(os.path.join(path, "f%05d" % n))
    return path


class MountedTest(unittest.TestCase):
    def mount(self, *how, at=None):
        """Mounts (a tmpfs by default) at a new directory or at one given; undone afterwards."""
        if at is None:
            at = tempfile.mkdtemp(prefix="marrowby-e2e-")
            self.addCleanup(os.rmdir, at)
        subprocess.run(["mount"] + (list(how) or ["-t", "tmpfs", "marrowby-e2e"]) + [at],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", at], check=True)
        return at

    def hide(self, directory):
        """Covers a directory with an empty file system, so that its names are out of reach."""
        self.mount(at=directory)

    def mount_overlay(self, build_lower, extra_options, why_not):
        """An overlay of a lower layer that build_lower fills and an upper one, each a tmpfs of
        its own (two file systems); skips with why_not where overlayfs cannot be mounted."""
        layers = self.mount()
        upper = self.mount()
        os.mkdir(layers + "/lower")
        build_lower(layers + "/lower")
        os.mkdir(upper + "/upper")
        os.mkdir(upper + "/work")
        options = "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work,%s" % (
            layers, upper, upper, extra_options)
        try:
            return self.mount("-t", "overlay", "overlay", "-o", options)
        except subprocess.CalledProcessError:
            self.skipTest(why_not)

    def assertRun(self, arguments, expected, code=0, cwd=None):
        self.assertEqual(run(["-nobanner"] + arguments, cwd=cwd), (code, expected, ""))


class Summary(MountedTest):
    def test_files_and_directories_with_one_name(self):
        root = self.mount()
        os.makedirs(root + "/Dir/a")
        os.mkdir(root + "/Dir/b")
        touch(root + "/Dir/Mixed.TXT")
        os.symlink("Dir", root + "/via")
        cases = [
            # argument, working directory, full path shown
            (root + "/Dir/Mixed.TXT", None, root + "/Dir/Mixed.TXT"),
            ("Mixed.TXT", root + "/Dir", root + "/Dir/Mixed.TXT"),
            # Dots go by the text alone; the symbolic link in the path is shown as given.
            ("../via/./a/../Mixed.TXT", root + "/Dir", root + "/via/Mixed.TXT"),
            (root + "/Dir", None, root + "/Dir"),
            (root + "/Dir/a/..", None, root + "/Dir"),
        ]
        for argument, cwd, shown in cases:
            with self.subTest(argument=argument):
                self.assertRun([argument], summary(shown, links=1), cwd=cwd)

    def test_errors_carry_the_system_text(self):
        root = self.mount()
        touch(root + "/file")
        touch(root + "/Mixed.txt")
        os.symlink("loop", root + "/loop")
        cases = [
            (root + "/missing", errno.ENOENT),
            (root + "/mixed.txt", errno.ENOENT),
            (root + "/file/", errno.ENOTDIR),
            (root + "/file/inside", errno.ENOTDIR),
            (root + "/loop", errno.ELOOP),
            (root + "/" + "n" * 256, errno.ENAMETOOLONG),
            ("", errno.ENOENT),
        ]
        for path, code in cases:
            with self.subTest(path=path):
                self.assertRun([path], "Error opening %s:\n%s\n\n" % (path, os.strerror(code)),
                               code=1)

    def test_usage(self):
        for arguments in ([], ["-?"], ["--all"], ["--files0-from"], ["/tmp", "--all", "/tmp"],
                          ["--all", "/tmp", "--files0-from=-"], ["--all", "/?"],
                          ["--all", "-?"]):
            with self.subTest(arguments=arguments):
                self.assertRun(arguments, USAGE.format(PROGRAM), code=255)

    def test_banner_goes_to_a_pipe_or_else_to_standard_error(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            cmake = f.read()
        value = lambda name: re.search(r'set\(%s "([^"]*)"\)' % name, cmake).group(1)
        version = re.search(r"project\(Marrowby VERSION (\d+\.\d+)", cmake).group(1)
        banner = "\nMarrowby v%s - %s\n%s\n%s\n\n" % (
            version, value("MARROWBY_DESCRIPTION"), value("MARROWBY_COPYRIGHT"),
            value("MARROWBY_COMPANY"))
        root = self.mount()
        target = touch(root + "/file")
        self.assertEqual(run([target]), (0, banner + summary(target), ""))
        self.assertEqual(run(["-?"]), (255, banner + USAGE.format(PROGRAM), ""))
        with open(root + "/out", "w+b") as out:
            self.assertEqual(run([target], stdout=out), (0, None, banner))
            out.seek(0)
            self.assertEqual(out.read().decode(), summary(target))


class Walk(MountedTest):
    def test_two_names_end_at_once(self):
        root = self.mount()
        target = touch(root + "/target")
        os.link(target, root + "/other")
        # Walked after the root's own files: a dot would show that the walk went on.
        touch(root + "/bulk", 1500)
        self.assertRun([target], summary(target) + header(2) + CLEAR + root + "/other\n")

    def test_three_names_one_outside_the_mount(self):
        volume = self.mount()
        os.makedirs(volume + "/inner/sub")
        os.mkdir(volume + "/outside")
        touch(volume + "/inner/target")
        os.link(volume + "/inner/target", volume + "/inner/sub/second")
        os.link(volume + "/inner/target", volume + "/outside/third")
        # Reached through a bind mount of inner, whose point is the walk's root.
        root = self.mount("--bind", volume + "/inner")
        target = root + "/target"
        self.assertRun([target], summary(target) + header(3) + CLEAR + root + "/sub/second\n" +
                       UNABLE)

    def test_walk_from_the_root_of_the_file_system(self):
        # A root of its own: the fixture is "/" to a program started in it, with the system's
        # programs and libraries mounted below, where the walk does not go.
        root = self.mount()
        for directory in ("usr", "proc"):
            os.mkdir(root + "/" + directory)
        self.mount("--bind", "/usr", at=root + "/usr")
        self.mount("-t", "proc", "proc", at=root + "/proc")
        for name in os.listdir("/"):
            if os.path.islink("/" + name) and os.readlink("/" + name).startswith("usr/"):
                os.symlink(os.readlink("/" + name), root + "/" + name)
        with open(PROGRAM, "rb") as source, open(root + "/marrowby", "wb") as copy:
            copy.write(source.read())
        os.chmod(root + "/marrowby", 0o755)
        target = touch(root + "/t")
        os.mkdir(root + "/a")
        os.link(target, root + "/a/v")
        done = subprocess.run(["chroot", root, "/marrowby", "-nobanner", "/t"],
                              capture_output=True, timeout=120)
        expected = summary(target).replace(target, "/t", 1) + header(2) + CLEAR + "/a/v\n"
        self.assertEqual((done.returncode, done.stdout.decode(), done.stderr.decode()),
                         (0, expected, ""))

    def test_progress_past_four_thousand_files(self):
        volume = self.mount()
        os.makedirs(volume + "/inner/a")
        os.mkdir(volume + "/outside")
        touch(volume + "/inner/target")
        os.link(volume + "/inner/target", volume + "/outside/unreachable")
        touch(volume + "/inner/a", 2300)
        touch(volume + "/inner/b", 2300)
        os.unlink(volume + "/inner/b/f01234")
        os.link(volume + "/inner/target", volume + "/inner/b/f01234")
        root = self.mount("--bind", volume + "/inner")
        target = root + "/target"
        examined = walk_files(root)
        self.assertEqual(len(examined), 4601)
        expected = scan_output(examined, {root + "/b/f01234"}, 3, terminal=True)
        self.assertIn("..." + RESET, expected)
        self.assertEqual(run_on_pty(["-nobanner", target]), (0, summary(target) + expected))
        # Off a terminal, the names alone and the closing line on a line of its own.
        self.assertRun([target], summary(target) + header(3) + root + "/b/f01234\n" + UNABLE)

    def test_symbolic_links_are_counted_and_never_followed(self):
        root = self.mount()
        target = touch(root + "/target")
        os.makedirs(root + "/deep/a")
        os.link(target, root + "/deep/a/second")
        os.mkdir(root + "/covered")
        os.link(target, root + "/covered/third")
        self.hide(root + "/covered")
        os.symlink(target, root + "/deep/link-to-target")
        os.symlink("../..", root + "/deep/a/up")
        # With the two links and the two names, exactly 1000 files: on a terminal, one dot at
        # the end.
        touch(root + "/fill", 996)
        self.assertEqual(len(walk_files(root, {root + "/covered"})), 1000)
        self.assertEqual(run_on_pty(["-nobanner", target]),
                         (0, summary(target) + header(3, terminal=True) + TERMINAL_CLEAR + root +
                          "/deep/a/second\n" + "." + UNABLE))
        self.assertRun([target], summary(target) + header(3) + root + "/deep/a/second\n" + UNABLE)

    def test_own_name_is_known_through_symbolic_links(self):
        root = self.mount()
        os.mkdir(root + "/real")
        target = touch(root + "/real/target")
        os.link(target, root + "/second")
        os.mkdir(root + "/covered")
        os.link(target, root + "/covered/third")
        self.hide(root + "/covered")
        os.symlink("real", root + "/via")
        os.symlink("real/target", root + "/leaf")
        for shown in (root + "/via/target", root + "/leaf"):
            with self.subTest(argument=shown):
                self.assertRun([shown], summary(shown) + header(3) + CLEAR + root + "/second\n" +
                               UNABLE)

    def test_mounts_inside_the_tree_are_not_entered(self):
        root = self.mount()
        target = touch(root + "/target")
        os.mkdir(root + "/real")
        os.link(target, root + "/real/second")
        # A bind mount of a directory of the same file system would show its names again.
        os.mkdir(root + "/bind")
        self.mount("--bind", root + "/real", at=root + "/bind")
        # A name of the target, and a file mounted over another name.
        os.mkdir(root + "/covered")
        os.link(target, root + "/covered/third")
        decoy = touch(root + "/decoy")
        self.mount("--bind", target, at=decoy)
        # Another file system: its inode numbers meet the target's, and it holds a thousand
        # files that would put a dot on the line.
        other = self.mount(at=root + "/covered")
        touch(other + "/files", 1000)
        for n in range(os.stat(target).st_ino + 5):
            touch(other + "/i%d" % n)
        self.assertRun([target], summary(target) + header(3) + CLEAR + root + "/real/second\n" +
                       UNABLE)

    def test_overlay_shows_files_with_their_layers_device(self):
        def build(lower):
            os.mkdir(lower + "/d")
            os.link(touch(lower + "/d/target"), lower + "/other")

        root = self.mount_overlay(build, "xino=off", "no overlayfs here")
        target = root + "/d/target"
        self.assertNotEqual(os.stat(target).st_dev, os.stat(root + "/d").st_dev)
        self.assertRun([target], summary(target) + header(2) + CLEAR + root + "/other\n")

    def test_copied_up_link_on_overlay_layers_of_two_file_systems(self):
        # With index=on a copied-up link keeps the target's inode for lstat, but its directory
        # lists the upper layer's number: the listing cannot stand in for lstat.
        def build(lower):
            os.mkdir(lower + "/d")
            os.mkdir(lower + "/e")
            os.link(touch(lower + "/d/target"), lower + "/e/copied")

        root = self.mount_overlay(build, "index=on,xino=off",
                                  "overlayfs cannot be mounted here with index=on")
        os.chmod(root + "/e/copied", 0o600)
        target = root + "/d/target"
        self.assertEqual(os.stat(target).st_ino, os.stat(root + "/e/copied").st_ino)
        self.assertRun([target], summary(target) + header(2) + CLEAR + root + "/e/copied\n")

    def test_given_name_gone_every_remaining_name_is_another(self):
        # An open file reached through /proc after the name it was opened by is removed: the
        # walk starts on the file's own mount, not in /proc, and both names are other names.
        root = self.mount()
        for directory in ("/a", "/b"):
            os.mkdir(root + directory)
        touch(root + "/a/gone")
        os.link(root + "/a/gone", root + "/b/L1")
        os.link(root + "/a/gone", root + "/b/L2")
        opened = os.open(root + "/a/gone", os.O_RDONLY)
        self.addCleanup(os.close, opened)
        os.unlink(root + "/a/gone")
        given = "/proc/self/fd/%d" % opened
        names = [root + "/b/" + name for name in os.listdir(root + "/b")]
        done = subprocess.run([PROGRAM, "-nobanner", given], capture_output=True, timeout=120,
                              pass_fds=(opened,))
        info = os.fstat(opened)
        expected = ("%s\n\tIndex:\t0x%08X\n\tLinks:\t2\n" % (given, info.st_ino) + header(3) +
                    "".join(CLEAR + name + "\n" for name in names))
        self.assertEqual((done.returncode, done.stdout.decode(), done.stderr.decode()),
                         (0, expected, ""))

    def test_nodes_without_a_name_have_no_other_names(self):
        # Pipes, sockets and the like live where no path leads: no walk, as for an open file
        # whose every name is gone. A FIFO or a socket with names in a directory is walked.
        root = self.mount()
        os.mkfifo(root + "/fifo")
        os.link(root + "/fifo", root + "/fifo-too")
        bound = socket.socket(socket.AF_UNIX)
        self.addCleanup(bound.close)
        bound.bind(root + "/socket")
        os.link(root + "/socket", root + "/socket-too")
        pair = socket.socketpair()
        for end in pair:
            self.addCleanup(end.close)
        touch(root + "/gone")
        fds = [*os.pipe(), os.eventfd(0), os.pidfd_open(os.getpid()),
               os.open(root + "/fifo", os.O_RDWR), os.open(root + "/gone", os.O_RDONLY)]
        for fd in fds:
            self.addCleanup(os.close, fd)
        os.unlink(root + "/gone")
        pipe, _, event, pidfd, fifo, removed = fds
        given = "/proc/self/fd/%d".__mod__
        cases = [
            # argument, standard input, what follows the summary
            (given(pipe), None, ""),
            ("/dev/stdin", pipe, ""),
            (given(pair[0].fileno()), None, ""),
            # A bound socket's descriptor is a node apart from the one its names lead to.
            (given(bound.fileno()), None, ""),
            (given(event), None, ""),
            (given(pidfd), None, ""),
            ("/proc/self/ns/net", None, ""),
            (given(removed), None, ""),
            (given(fifo), None, header(2) + CLEAR + root + "/fifo-too\n"),
            (root + "/socket", None, header(2) + CLEAR + root + "/socket-too\n"),
        ]
        passed = tuple(fds) + (bound.fileno(), pair[0].fileno())
        for argument, stdin, walked in cases:
            with self.subTest(argument=argument):
                # The program's descriptors are this process's, by the same numbers.
                info = os.fstat(stdin) if stdin is not None else os.stat(argument)
                expected = "%s\n\tIndex:\t0x%08X\n\tLinks:\t%d\n" % (
                    argument, info.st_ino & 0xFFFFFFFF, 1 if walked else 0) + walked
                done = subprocess.run([PROGRAM, "-nobanner", argument], stdin=stdin,
                                      capture_output=True, pass_fds=passed, timeout=120)
                self.assertEqual((done.returncode, done.stdout.decode(), done.stderr.decode()),
                                 (0, expected, ""))

    def test_working_directory_deeper_than_path_max(self):
        root = self.mount()
        touch(root + "/other")
        names = ["%02d-" % level + "d" * 117 for level in range(40)]
        deep = root + "/" + "/".join(names)
        self.assertGreater(len(deep.encode()), 4096)
        below = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for name in names:
            os.mkdir(name, dir_fd=below)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=below)
            os.close(below)
            below = inner
        os.link(root + "/other", "target", dst_dir_fd=below)
        # A name out of reach: the walk goes past the target's own, and must know it.
        os.mkdir(root + "/covered")
        os.link(root + "/other", root + "/covered/third")
        self.hide(root + "/covered")
        index = os.stat("target", dir_fd=below).st_ino
        done = subprocess.run([PROGRAM, "-nobanner", "target"], capture_output=True, timeout=120,
                              preexec_fn=lambda: os.fchdir(below))
        os.close(below)
        expected = ("%s/target\n\tIndex:\t0x%08X\n\tLinks:\t2\n" % (deep, index) + header(3) +
                    CLEAR + root + "/other\n" + UNABLE)
        self.assertEqual((done.returncode, done.stdout.decode(), done.stderr.decode()),
                         (0, expected, ""))

    def test_names_differ_in_case(self):
        root = self.mount()
        target = touch(root + "/Report.txt")
        os.link(target, root + "/report.txt")
        self.assertRun([target], summary(target) + header(2) + CLEAR + root + "/report.txt\n")

    def test_name_deeper_than_path_max(self):
        root = self.mount()
        target = touch(root + "/target")
        deep = link_at_the_bottom(root, ["%02d-" % level + "d" * 117 for level in range(40)],
                                  "target", "deep")
        self.assertGreater(len(deep.encode()), 4096)
        self.assertRun([target], summary(target) + header(2) + CLEAR + deep + "\n")

    def test_fifteen_thousand_levels_in_a_small_stack_and_little_memory(self):
        # Far deeper than a walk that recursed once a level could go on a 4 MiB stack.
        root = self.mount()
        target = touch(root + "/target")
        deep = link_at_the_bottom(root, ["d"] * 15000, "target", "bottom")
        code, out, err, peak = run_measured(["-nobanner", target])
        with self.subTest("output"):
            self.assertEqual((code, out, err),
                             (0, summary(target) + header(2) + CLEAR + deep + "\n", ""))
        with self.subTest("peak memory"):
            if sanitized():
                self.skipTest("a sanitized build's shadow memory and quarantine hide the walk's")
            self.assertLessEqual(peak, DEEP_WALK_PEAK_KIB)


class AgainstFind(MountedTest):
    """The names the walk prints are the names find -samefile finds, less the target."""

    NAME_CHARS = "abcxyzABC019 -_.,+=@ä€"

    def random_name(self, rng, taken):
        while True:
            length = rng.choice([1, 2, 5, 8, 12, 30, 100, 250])
            name = "".join(rng.choice(self.NAME_CHARS) for _ in range(length))
            while len(name.encode()) > 255:
                name = name[:-1]
            if name not in (".", "..") and name not in taken:
                taken.add(name)
                return name

    def build_tree(self, rng, root):
        names = {}
        directories = [root]
        for _ in range(rng.randint(20, 60)):
            parent = rng.choice(directories)
            path = os.path.join(parent, self.random_name(rng, names.setdefault(parent, set())))
            os.mkdir(path)
            directories.append(path)

        def new_name():
            directory = rng.choice(directories)
            return os.path.join(directory,
                                self.random_name(rng, names.setdefault(directory, set())))

        groups = []
        for _ in range(rng.randint(10, 30)):
            first = touch(new_name())
            group = [first]
            for _ in range(rng.randint(1, 7)):
                group.append(new_name())
                os.link(first, group[-1])
            groups.append(group)
        for _ in range(rng.randint(200, 1500)):
            touch(new_name())
        for _ in range(rng.randint(5, 20)):
            os.symlink(rng.choice(rng.choice(groups)), new_name())
            os.symlink(rng.choice(directories), new_name())
        # Another file system inside: find -xdev leaves it out, and so must the walk.
        other = os.path.join(rng.choice(directories), "other-volume")
        os.mkdir(other)
        self.mount(at=other)
        for n in range(50):
            touch(os.path.join(other, "o%d" % n))
        return groups

    def test_random_trees(self):
        for seed in range(6):
            rng = random.Random(seed)
            root = self.mount()
            groups = self.build_tree(rng, root)
            for group in rng.sample(groups, 4):
                target = rng.choice(group)
                with self.subTest(seed=seed, target=target):
                    found = subprocess.run(
                        ["find", root, "-xdev", "-samefile", target], capture_output=True,
                        check=True).stdout.decode("utf-8", "surrogateescape").splitlines()
                    expected = sorted(set(found) - {target})
                    code, out, err = run(["-nobanner", target])
                    start = summary(target) + header(len(group))
                    self.assertEqual((code, err), (0, ""))
                    self.assertTrue(out.startswith(start), out)
                    printed = out[len(start):].split("\n")
                    self.assertEqual(printed[-1], "")
                    self.assertEqual(sorted(printed[:-1]), expected)
                    self.assertEqual(len(printed), len(set(printed)))

    @staticmethod
    def records(out):
        """The NUL-separated reports: each a list of the file's path and its other names."""
        self_names = out.split("\0")
        reports, current = [], []
        for name in self_names[:-1]:
            if name:
                current.append(name)
            else:
                reports.append(current)
                current = []
        return reports, self_names[-1]

    def test_random_trees_at_once(self):
        """Several files in one walk, and every linked file under a directory, each file's
        names as find -samefile gives them."""
        def samefile(root, target):
            return set(subprocess.run(["find", root, "-xdev", "-samefile", target],
                                      capture_output=True, check=True).stdout
                       .decode("utf-8", "surrogateescape").splitlines())
        for seed in range(3):
            rng = random.Random(seed)
            root = self.mount()
            groups = self.build_tree(rng, root)
            targets = [rng.choice(group) for group in rng.sample(groups, 5)]
            with self.subTest(seed=seed, what="files"):
                code, out, err = run(["-nobanner", "-0"] + targets)
                self.assertEqual((code, err), (0, ""))
                reports, rest = self.records(out)
                self.assertEqual(rest, "")
                self.assertEqual([r[0] for r in reports], targets)
                for report in reports:
                    self.assertEqual(len(report), len(set(report)))
                    self.assertEqual(set(report), samefile(root, report[0]))
            first = next(e.path for e in sorted(os.scandir(root), key=lambda e: e.name)
                         if e.is_dir(follow_symlinks=False) and e.name != "other-volume")
            # A directory, and the mount point itself.
            for under in (first, root):
                with self.subTest(seed=seed, what="all", under=under):
                    code, out, err = run(["-nobanner", "-0", "--all", under])
                    self.assertEqual((code, err), (0, ""))
                    reports, rest = self.records(out)
                    self.assertEqual(rest, "")
                    linked = set()
                    for group in groups:
                        inside = [n for n in group if n.startswith(under + "/")]
                        if inside and len(group) > 1:
                            linked.add(frozenset(group))
                    self.assertEqual({frozenset(r) for r in reports}, linked)
                    for report in reports:
                        self.assertTrue(report[0].startswith(under + "/"))
                        self.assertEqual(set(report), samefile(root, report[0]))


if __name__ == "__main__":
    unittest.main()
