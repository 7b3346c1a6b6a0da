"""End-to-end tests of the native walk: the same bytes whatever the number of threads that read
ahead, and the walk's limits (depth under a small descriptor limit, large directories in a
small memory cgroup, a btrfs subvolume that is no mount of its own, directories it may not read,
directories changed after the workers read them).

MARROWBY_THREADS names the program with a test entry point whose walk takes its worker count from
MARROWBY_TEST_WALK_THREADS; MARROWBY names the program itself. Fixtures are tmpfs mounts in a
private mount namespace, as in posix_e2e; BLOCKING_FS names a FUSE pass-through with a directory
whose listing waits, or whose every look waits a while (tests/support/blocking_fs.c, built where
libfuse3 is), and the tests that need it skip without it.
"""

import ctypes
import errno
import fcntl
import os
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

import posix_e2e
from posix_e2e import (CLEAR, TERMINAL_CLEAR, UNABLE, MountedTest, header, scan_output, summary, touch,
                       walk_files)

THREADED = os.environ.get("MARROWBY_THREADS", "")
BLOCKING_FS = os.environ.get("BLOCKING_FS", "")
NOBODY = 65534
# No workers: the walk reads alone; several: workers read ahead of it.
THREAD_COUNTS = (0, 2, 8)
F_SETPIPE_SZ = 1031
_base = None  # a tmpfs holding a copy of the program that anyone may run, and a btrfs image
_btrfs = None  # the image's top-level subvolume, mounted, or why there is none


def setUpModule():
    global _base
    if not os.access(THREADED, os.X_OK):
        raise RuntimeError("MARROWBY_THREADS must name the test build, not %r" % THREADED)
    posix_e2e.setUpModule()
    _base = tempfile.mkdtemp(prefix="marrowby-walk-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "marrowby-walk", _base], check=True)
    shutil.copy(THREADED, os.path.join(_base, "marrowby_threads"))


def btrfs_top():
    """The top-level subvolume of a btrfs image loop-mounted once for the module."""
    global _btrfs
    if _btrfs is not None:
        return _btrfs
    _btrfs = "no btrfs-progs here (mkfs.btrfs)"
    if shutil.which("mkfs.btrfs") is None or shutil.which("btrfs") is None:
        return _btrfs
    image = os.path.join(_base, "volume.img")
    with open(image, "wb") as f:
        f.truncate(128 << 20)
    made = subprocess.run(["mkfs.btrfs", "-q", "-f", image], capture_output=True, text=True)
    if made.returncode != 0:
        _btrfs = "mkfs.btrfs failed: " + made.stderr.strip()
        return _btrfs
    top = os.path.join(_base, "top")
    os.mkdir(top)
    mounted = subprocess.run(["mount", "-o", "loop", image, top], capture_output=True, text=True)
    if mounted.returncode != 0:
        known = open("/proc/filesystems").read().split()
        _btrfs = ("the kernel has no btrfs" if "btrfs" not in known else
                  "the image cannot be loop-mounted (no loop device?)") + ": " + \
            mounted.stderr.strip()
        return _btrfs
    _btrfs = top
    return _btrfs


def tearDownModule():
    if _btrfs is not None and os.path.ismount(_btrfs):
        subprocess.run(["umount", "-l", _btrfs])
    if _base is not None:
        subprocess.run(["umount", "-l", _base])
        os.rmdir(_base)


def run_threads(threads, arguments, files_limit=None, user=None, stack_limit=None,
                memory_limit=None, inherited=(), group=None):
    """The test build with a given number of workers, as root or as another user, under the
    limits given, with the descriptors given left open and in the cgroup given."""
    environment = dict(os.environ, MARROWBY_TEST_WALK_THREADS=str(threads))
    command = [os.path.join(_base, "marrowby_threads"), "-nobanner"] + arguments
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command

    def limit():
        if group is not None:
            # Only the child: what this process made stays charged to its own group.
            with open(os.path.join(group, "cgroup.procs"), "w") as procs:
                procs.write(str(os.getpid()))
        for kind, value in ((resource.RLIMIT_NOFILE, files_limit),
                            (resource.RLIMIT_STACK, stack_limit),
                            (resource.RLIMIT_AS, memory_limit)):
            if value is not None:
                resource.setrlimit(kind, (value, value))

    done = subprocess.run(command, env=environment, capture_output=True, timeout=120,
                          preexec_fn=limit, pass_fds=inherited)
    decode = lambda data: data.decode("utf-8", "surrogateescape")
    return done.returncode, decode(done.stdout), decode(done.stderr)


def _cgroup_mounts():
    """The mount point and the root shown there of each cgroup hierarchy, by version 2 or by
    the version 1 controllers it holds."""
    mounts = {}
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            fields, _, rest = line.partition(" - ")
            fields, rest = fields.split(), rest.split()
            if rest[0] == "cgroup2":
                mounts.setdefault(2, (fields[4], fields[3]))
            elif rest[0] == "cgroup":
                for controller in rest[2].split(","):
                    mounts.setdefault(controller, (fields[4], fields[3]))
    return mounts


def _own_cgroup(mount, controller=None):
    """This process's cgroup directory in the version 1 hierarchy of a controller, or in the
    version 2 one, or None."""
    point, shown = mount
    with open("/proc/self/cgroup") as own:
        for line in own:
            number, controllers, path = line.rstrip("\n").split(":", 2)
            ours = (number == "0" and not controllers) if controller is None else \
                controller in controllers.split(",")
            if ours and (path == shown or path.startswith(shown.rstrip("/") + "/")):
                return os.path.normpath(point + "/" + path[len(shown):])
    return None


def _write(path, value):
    with open(path, "w") as control:
        control.write(value)


def memory_group(limit):
    """A new memory cgroup limited to limit bytes, swap included, that no process is in yet:
    its directory, or why none can be made. Version 2 where its memory controller reaches this
    process's group (the new one beside it, or below it at the top of the hierarchy), else
    version 1."""
    mounts = _cgroup_mounts()
    name = "marrowby-e2e-%d" % os.getpid()
    reasons = []
    own = _own_cgroup(mounts[2]) if 2 in mounts else None
    if own is None:
        reasons.append("no cgroup v2 hierarchy holds this process")
    else:
        def controls(directory, what):
            try:
                with open(os.path.join(directory, what)) as listed:
                    return "memory" in listed.read().split()
            except OSError:
                return False

        # A group with processes in it may delegate no controller, the top one aside.
        if controls(own, "cgroup.subtree_control"):
            parent = own
        elif controls(own, "cgroup.controllers") and own != os.path.normpath(mounts[2][0]):
            parent = os.path.dirname(own)
        else:
            parent = None
            reasons.append("cgroup v2 gives this process's group no memory controller")
        if parent is not None:
            group = os.path.join(parent, name)
            try:
                os.mkdir(group)
                _write(group + "/memory.max", str(limit))
                if os.path.exists(group + "/memory.swap.max"):
                    _write(group + "/memory.swap.max", "0")
                return group, None
            except OSError as error:
                if os.path.isdir(group):
                    os.rmdir(group)
                reasons.append("no cgroup v2 memory group at %s: %s" % (parent, error.strerror))
    own = _own_cgroup(mounts["memory"], "memory") if "memory" in mounts else None
    if own is None:
        reasons.append("no cgroup v1 memory hierarchy holds this process")
    else:
        group = os.path.join(own, name)
        try:
            os.mkdir(group)
            _write(group + "/memory.limit_in_bytes", str(limit))
            if os.path.exists(group + "/memory.memsw.limit_in_bytes"):
                _write(group + "/memory.memsw.limit_in_bytes", str(limit))
            return group, None
        except OSError as error:
            if os.path.isdir(group):
                os.rmdir(group)
            reasons.append("no cgroup v1 memory group at %s: %s" % (own, error.strerror))
    return None, "; ".join(reasons)


def group_peak(group):
    """The most memory the group has counted, in bytes."""
    for name in ("memory.peak", "memory.max_usage_in_bytes"):
        if os.path.exists(os.path.join(group, name)):
            with open(os.path.join(group, name)) as peak:
                return int(peak.read())
    raise unittest.SkipTest("the memory cgroup tells no peak")


def remove_group(group):
    # A group whose last process was just reaped may still count it for a moment.
    for _ in range(50):
        try:
            os.rmdir(group)
            return
        except OSError as error:
            if error.errno != errno.EBUSY:
                raise
            time.sleep(0.1)
    os.rmdir(group)


def inherited_descriptors(first, count):
    """Descriptors first.. left open, as a caller may leave them; closed afterwards."""
    null = os.open(os.devnull, os.O_RDONLY)
    for fd in range(first, first + count):
        os.dup2(null, fd, inheritable=True)
    os.close(null)
    return tuple(range(first, first + count))


def start_on_terminal(arguments, user):
    """The program with standard output and standard error on one terminal (raw mode), as
    another user: the process and the terminal's other end."""
    leader, follower = os.openpty()
    tty.setraw(follower)
    command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
               os.path.join(_base, "marrowby_threads"), "-nobanner"] + arguments
    environment = dict(os.environ, MARROWBY_TEST_WALK_THREADS="2")
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=follower,
                                   stderr=follower, env=environment)
    finally:
        os.close(follower)
    return process, leader


def run_on_terminal(arguments, user):
    """The program with standard output and standard error on one terminal, as another user;
    what the terminal received, unchanged (raw mode)."""
    process, leader = start_on_terminal(arguments, user)
    received = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 120)
        if not ready:
            process.kill()
            break
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the last writer is gone
            break
        if not chunk:
            break
        received += chunk
    os.close(leader)
    return process.wait(timeout=120), received.decode("utf-8", "surrogateescape")


def skip_without_fuse(test):
    if not os.access(BLOCKING_FS, os.X_OK):
        test.skipTest("no FUSE fixture (BLOCKING_FS is %r: built only with libfuse3)"
                      % BLOCKING_FS)
    if not os.path.exists("/dev/fuse"):
        test.skipTest("no /dev/fuse")


def serve_fuse(test, options):
    """Mounts the FUSE fixture with the options given at a new directory, and gives it; the
    server is stopped and the directory removed afterwards."""
    mount = tempfile.mkdtemp(prefix="marrowby-fuse-")
    test.addCleanup(os.rmdir, mount)
    server = subprocess.Popen([BLOCKING_FS, mount, "-f", "-o", options],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(_stop_server, server, mount)
    for _ in range(1000):
        if os.path.ismount(mount) or server.poll() is not None:
            break
        time.sleep(0.01)
    test.assertTrue(os.path.ismount(mount), "the FUSE server did not mount")
    return mount


def _stop_server(server, mount):
    subprocess.run(["umount", mount])
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


class Threads(MountedTest):
    def assertEveryCount(self, arguments, expected, err="", **how):
        for threads in THREAD_COUNTS:
            with self.subTest(threads=threads):
                self.assertEqual(run_threads(threads, arguments, **how), (0, expected, err))


class SameBytes(Threads):
    """Names in many directories, each printed where the walk's own order puts it."""

    def many_directories(self, root, rng, count=300):
        target = touch(root + "/target")
        directories = [root]
        for n in range(count):
            parent = rng.choice(directories)
            directories.append(os.path.join(parent, "d%03d" % n))
            os.mkdir(directories[-1])
        names = []
        for n in range(rng.randint(4500, 6000)):
            path = os.path.join(rng.choice(directories), "f%05d" % n)
            if n % 97 == 0:
                os.link(target, path)
                names.append(path)
            else:
                touch(path)
        return target, names

    def test_names_progress_and_the_end(self):
        root = self.mount()
        target, names = self.many_directories(root, random.Random(12))
        # A name out of reach: the walk goes to its end.
        os.mkdir(root + "/out")
        os.link(target, root + "/out/hidden")
        self.hide(root + "/out")
        expected = summary(target) + scan_output(walk_files(root, {root + "/out"}), set(names),
                                                 len(names) + 2)
        # Off a terminal: no progress, the closing line on a line of its own.
        self.assertNotIn("Scanning", expected)
        self.assertTrue(expected.endswith("\n" + UNABLE))
        self.assertTrue(expected.endswith(UNABLE))
        self.assertEveryCount([target], expected)

    def test_the_end_in_the_middle(self):
        root = self.mount()
        target, names = self.many_directories(root, random.Random(7))
        # The names after the middle one in the walk's order become files of their own: the
        # walk ends at the middle one, with much of the tree still to walk.
        order = [path for path in walk_files(root) if path in set(names)]
        middle = len(order) // 2
        for path in order[middle + 1:]:
            os.unlink(path)
            touch(path)
        examined = walk_files(root)
        self.assertGreater(len(examined) - examined.index(order[middle]), 1000)
        expected = summary(target) + scan_output(examined, set(order[:middle + 1]), middle + 2)
        self.assertTrue(expected.endswith(CLEAR + order[middle] + "\n"))
        self.assertEveryCount([target], expected)

    def test_a_directory_too_large_to_read_ahead(self):
        root = self.mount()
        target, names = self.many_directories(root, random.Random(5), count=40)
        # Over a megabyte of listing: the walk reads it itself, the workers go on beyond it.
        huge = os.path.join(root, "d003", "huge")
        os.mkdir(huge)
        for n in range(20000):
            touch(huge + "/a-name-long-enough-to-fill-the-listing-%05d" % n)
        for path in (huge + "/a-name-long-enough-to-fill-the-listing-10000", huge + "/sub/n"):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if os.path.exists(path):
                os.unlink(path)
            os.link(target, path)
            names.append(path)
        os.mkdir(root + "/out")
        os.link(target, root + "/out/hidden")
        self.hide(root + "/out")
        expected = summary(target) + scan_output(walk_files(root, {root + "/out"}), set(names),
                                                 len(names) + 2)
        self.assertEveryCount([target], expected)

    def test_many_runs_give_the_same_bytes(self):
        rng = random.Random(3)
        root = self.mount()
        # More directories than the workers may hold read ahead at once.
        target, names = self.many_directories(root, rng, count=5000)
        os.mkdir(root + "/covered")
        os.link(target, root + "/covered/hidden")
        self.hide(root + "/covered")
        expected = summary(target) + scan_output(walk_files(root, {root + "/covered"}),
                                                 set(names), len(names) + 2)
        # More workers than CPUs, and more than the walk ever starts (it gives 64).
        outputs = {run_threads(threads, [target]) for threads in (8, 100) for _ in range(20)}
        self.assertEqual(outputs, {(0, expected, "")})


def all_output(root, not_entered=()):
    """What --all prints over a tree whose every name lies under root: each linked file's
    report once its last name is met in the walk's order, named by its first; a blank line
    between two."""
    met = {}
    out = []
    for path in walk_files(root, not_entered):
        info = os.lstat(path)
        if info.st_nlink < 2:
            continue
        names = met.setdefault(info.st_ino, [])
        names.append(path)
        if len(names) == info.st_nlink:
            out.append(summary(names[0]) + header(info.st_nlink) +
                       "".join(name + "\n" for name in names[1:]))
    return "\n".join(out)


class LargeDirectory(Threads):
    """One directory of thousands of files whose looks the workers share in pieces, among
    directories of a few: the same bytes whoever looked at which."""

    def spread(self, root, rng, files, directories=60):
        """Files in a tree of small directories, and a large one, "many", listed first (tmpfs
        lists the newest first), holding a second name of most of them."""
        places = [root]
        for n in range(directories):
            places.append(os.path.join(rng.choice(places), "d%02d" % n))
            os.mkdir(places[-1])
        made = [touch(os.path.join(rng.choice(places), "f%05d" % n)) for n in range(files)]
        many = root + "/many"
        os.mkdir(many)
        for n, path in enumerate(made):
            if n % 10 != 0:
                os.link(path, many + "/l%05d" % n)
            if n % 97 == 0:
                os.link(path, many + "/m%05d" % n)  # three names, two in the large one
        self.assertEqual(next(e.name for e in os.scandir(root) if e.is_dir()), "many")
        return made

    def test_every_linked_file(self):
        root = self.mount()
        self.spread(root, random.Random(36), 6000)
        expected = all_output(root)
        self.assertEqual(expected.count("\nLinking file"), 5400 + 7)
        self.assertEveryCount(["--all", root], expected)

    def test_one_files_walk_where_every_file_is_looked_at(self):
        # On an overlay of two file systems the listing's numbers cannot stand in for a look:
        # the walk looks at every file, and those of the large directory in pieces.
        def build(lower):
            made = self.spread(lower, random.Random(35), 5000)
            os.mkdir(lower + "/out")
            os.link(made[7], lower + "/out/hidden")

        root = self.mount_overlay(build, "xino=off", "no overlayfs here")
        self.hide(root + "/out")
        target = root + "/many/l00007"
        names = {path for path in walk_files(root, {root + "/out"})
                 if os.lstat(path).st_ino == os.lstat(target).st_ino} - {target}
        self.assertEqual(len(names), 1)
        expected = summary(target) + scan_output(walk_files(root, {root + "/out"}), names, 3)
        self.assertTrue(expected.endswith(UNABLE))
        self.assertEveryCount([target], expected)


class AgainstFind(posix_e2e.MountedTest):
    """The differential test against find -samefile, with workers and without."""

    NAME_CHARS = posix_e2e.AgainstFind.NAME_CHARS
    random_name = posix_e2e.AgainstFind.random_name
    build_tree = posix_e2e.AgainstFind.build_tree

    def test_random_trees(self):
        for seed in range(100, 104):
            rng = random.Random(seed)
            root = self.mount()
            groups = self.build_tree(rng, root)
            for group in rng.sample(groups, 3):
                target = rng.choice(group)
                found = subprocess.run(
                    ["find", root, "-xdev", "-samefile", target], capture_output=True,
                    check=True).stdout.decode("utf-8", "surrogateescape").splitlines()
                outputs = set()
                for threads in THREAD_COUNTS:
                    with self.subTest(seed=seed, target=target, threads=threads):
                        code, out, err = run_threads(threads, [target])
                        start = summary(target) + header(len(group))
                        self.assertTrue(out.startswith(start), out)
                        printed = out[len(start):].splitlines()
                        self.assertEqual((code, err), (0, ""))
                        self.assertEqual(sorted(printed), sorted(set(found) - {target}))
                        outputs.add(out)
                self.assertEqual(len(outputs), 1, "the bytes differ with the thread count")


class Limits(Threads):
    def test_deep_tree_under_a_small_descriptor_limit(self):
        root = self.mount()
        target = touch(root + "/target")
        directory = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(30000):
            os.mkdir("d", dir_fd=directory)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
            os.close(directory)
            directory = below
        top = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for name in ("bottom", "last"):
            os.link("target", name, src_dir_fd=top, dst_dir_fd=directory)
        os.close(top)
        # Both names at the bottom, in the order the bottom directory lists them.
        bottom = root + "/d" * 30000 + "/"
        listed = os.listdir(directory)
        os.close(directory)
        expected = (summary(target) + header(3) + CLEAR + bottom + listed[0] + "\n" + CLEAR +
                    bottom + listed[1] + "\n")
        # The walk ends at the bottom, with every level still held: letting go of them must
        # not take a stack frame a level.
        self.assertEveryCount([target], expected, files_limit=64, stack_limit=1 << 20)

    def walk_to_the_end(self, seed, count):
        """A target with names in count directories and one more out of reach, so that the
        walk goes to its end; gives the target and what the walk prints."""
        root = self.mount()
        target, names = SameBytes.many_directories(self, root, random.Random(seed), count=count)
        os.mkdir(root + "/out")
        os.link(target, root + "/out/hidden")
        self.hide(root + "/out")
        return target, summary(target) + scan_output(walk_files(root, {root + "/out"}),
                                                     set(names), len(names) + 2)

    def test_descriptors_left_open_by_the_caller(self):
        target, expected = self.walk_to_the_end(9, 3000)
        inherited = inherited_descriptors(20, 40)
        try:
            for _ in range(3):
                self.assertEveryCount([target], expected, files_limit=64, inherited=inherited)
        finally:
            for fd in inherited:
                os.close(fd)

    def test_little_address_space(self):
        if posix_e2e.sanitized(THREADED):
            self.skipTest("the sanitizers reserve more address space than the limit")
        target, expected = self.walk_to_the_end(4, 200)
        for mib in (136, 200, 264, 328):
            with self.subTest(mib=mib):
                for _ in range(3):
                    self.assertEqual(run_threads(8, [target], memory_limit=mib << 20),
                                     (0, expected, ""))

    def test_a_directory_listed_but_not_searched(self):
        root = self.mount("-t", "tmpfs", "-o", "mode=755", "marrowby-e2e")
        target = touch(root + "/target")
        os.chmod(target, 0o644)
        os.makedirs(root + "/a/b")
        os.link(target, root + "/a/b/second")
        os.mkdir(root + "/listed")
        os.link(target, root + "/listed/hidden")
        touch(root + "/listed/other")
        os.chmod(root + "/listed", 0o744)
        examined = walk_files(root, {root + "/listed"})
        expected = summary(target) + scan_output(examined, {root + "/a/b/second"}, 3)
        self.assertEveryCount([target], expected,
                              "marrowby: cannot read %s/listed: Permission denied\n" % root,
                              user=NOBODY)

    def test_unreadable_directories_are_named_once(self):
        root = self.mount("-t", "tmpfs", "-o", "mode=755", "marrowby-e2e")
        target = touch(root + "/target")
        os.chmod(target, 0o644)
        for path in ("/open/a", "/open/closed/inner", "/shut"):
            os.makedirs(root + path, mode=0o755, exist_ok=True)
        os.link(target, root + "/open/a/second")
        os.link(target, root + "/open/closed/inner/hidden")
        touch(root + "/shut/bulk", 1200)
        os.chmod(root + "/open/closed", 0o700)
        os.chmod(root + "/shut", 0o711)
        examined = walk_files(root, {root + "/open/closed", root + "/shut"})
        expected = summary(target) + scan_output(examined, {root + "/open/a/second"}, 3)
        self.assertIn(UNABLE, expected)
        err = ("marrowby: cannot read %s/open/closed: Permission denied\n"
               "marrowby: cannot read %s/shut: Permission denied\n" % (root, root))
        # The messages come in the walk's order.
        order = [e.path for e in os.scandir(root) if e.is_dir()]
        if order.index(root + "/shut") < order.index(root + "/open"):
            err = "".join(reversed(err.splitlines(True)))
        self.assertEveryCount([target], expected, err, user=NOBODY)

    def test_on_one_terminal_a_message_starts_a_line_of_its_own(self):
        root = self.mount("-t", "tmpfs", "-o", "mode=755", "marrowby-e2e")
        target = touch(root + "/target")
        os.chmod(target, 0o644)
        os.mkdir(root + "/shut", 0o700)
        # A name out of reach, so that the walk goes to its end.
        os.mkdir(root + "/covered")
        os.link(target, root + "/covered/second")
        self.hide(root + "/covered")
        expected = (summary(target) + header(2, terminal=True) + "\nmarrowby: cannot read %s/shut: "
                    "Permission denied\n" % root + UNABLE)
        self.assertEqual(run_on_terminal([target], NOBODY), (0, expected))

    def test_a_root_that_cannot_be_listed(self):
        root = self.mount("-t", "tmpfs", "-o", "mode=711", "marrowby-e2e")
        os.mkdir(root + "/d", 0o755)
        target = touch(root + "/d/target")
        os.chmod(target, 0o644)
        os.link(target, root + "/d/second")
        expected = summary(target) + header(2) + UNABLE
        self.assertEveryCount([target], expected,
                              "marrowby: cannot read %s: Permission denied\n" % root,
                              user=NOBODY)

    def test_every_linked_file_where_a_directory_cannot_be_read(self):
        """A file in a directory the walk cannot read has no record at all: with -0 the exit
        code says the list may be incomplete, whether the directory is the one given, under it
        or on the way to it."""
        nul = "\0"

        def tree(closed):
            root = self.mount("-t", "tmpfs", "-o", "mode=755", "marrowby-e2e")
            os.makedirs(root + "/dir/shut")
            os.makedirs(root + "/hidden/in")
            os.mkdir(root + "/other")
            for name, other in (("/dir/t", "/other/t2"), ("/dir/shut/x", "/other/x2"),
                                ("/hidden/in/h", "/other/h2")):
                os.chmod(touch(root + name), 0o644)
                os.link(root + name, root + other)
            os.chmod(root + closed, 0o700 if closed.endswith("shut") else 0o711)
            return root, "marrowby: cannot read %s%s: Permission denied\n" % (root, closed)

        t = lambda root: root + "/dir/t" + nul + root + "/other/t2" + nul * 2
        text = lambda root: summary(root + "/dir/t") + header(2) + root + "/other/t2\n"
        cases = (("a directory under it", "/dir/shut", ["-0", "--all"], "/dir", 2, t),
                 ("the default output", "/dir/shut", ["--all"], "/dir", 0, text),
                 ("the directory itself", "/dir/shut", ["-0", "--all"], "/dir/shut", 2,
                  lambda root: ""),
                 ("on the way to it", "/hidden", ["-0", "--all"], "/hidden/in", 2,
                  lambda root: ""))
        for label, closed, switches, given, code, out in cases:
            with self.subTest(label):
                root, err = tree(closed)
                for threads in THREAD_COUNTS:
                    self.assertEqual(run_threads(threads, switches + [root + given], user=NOBODY),
                                     (code, out(root), err), threads)


    def subvolume_mount(self):
        """A subvolume of the image mounted by itself, with a subvolume inside it."""
        top = btrfs_top()
        if not top.startswith("/"):
            self.skipTest(top)
        volume = tempfile.mkdtemp(dir=top, prefix="vol-")
        os.rmdir(volume)
        subprocess.run(["btrfs", "-q", "subvolume", "create", volume], check=True)
        device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", top], check=True,
                                capture_output=True, text=True).stdout.strip()
        root = self.mount("-o", "subvol=" + os.path.basename(volume), device)
        subprocess.run(["btrfs", "-q", "subvolume", "create", root + "/nested"], check=True)
        return root

    def test_btrfs_subvolume_that_is_no_mount(self):
        root = self.subvolume_mount()
        nested = root + "/nested"
        cases = []
        for base in (root, nested):
            target = touch(base + "/target")
            os.makedirs(base + "/a/b")
            names = [base + "/a/b/second"]
            os.link(target, names[0])
            # A third name out of reach, so that the walk goes to its end.
            os.mkdir(base + "/covered")
            os.link(target, base + "/covered/third")
            self.hide(base + "/covered")
            touch(base + "/bulk", 1100)
            cases.append((base, target, names))
        # Subvolumes number their inodes alike.
        self.assertEqual(os.stat(cases[0][1]).st_ino, os.stat(cases[1][1]).st_ino)
        self.assertNotEqual(os.stat(root).st_dev, os.stat(nested).st_dev)
        for base, target, names in cases:
            # The walk starts at the target's own subvolume and enters no other.
            not_entered = {base + "/covered", nested}
            expected = summary(target) + scan_output(walk_files(base, not_entered), set(names), 3)
            self.assertTrue(expected.endswith("\n" + UNABLE))
            with self.subTest(base=base):
                # Unprivileged, as the system gives no name query to a user without rights.
                self.assertEveryCount([target], expected, user=NOBODY)


class Memory(Threads):
    """What the workers hold is bounded: no worker count needs much more memory than the walk
    alone."""

    def test_large_directories_in_little_memory(self):
        if posix_e2e.sanitized(THREADED):
            self.skipTest("the sanitizers' own memory would be charged to the group")
        root = self.mount()
        target = touch(root + "/target")
        # Each directory lists some 3.6 MB (small enough for a worker to keep), names of one
        # file so that they cost little to make: more than the group holds, read ahead together.
        bulk = touch(root + "/bulk")
        for d in range(16):
            os.makedirs(root + "/big/d%02d" % d)
            directory = os.open(root + "/big/d%02d" % d, os.O_RDONLY | os.O_DIRECTORY)
            for n in range(13600):
                os.link(bulk, "n" * 234 + "-%05d" % n, dst_dir_fd=directory)
            os.close(directory)
        # A name out of reach: the walk goes through every directory.
        os.mkdir(root + "/out")
        os.link(target, root + "/out/hidden")
        self.hide(root + "/out")
        expected = summary(target) + scan_output(walk_files(root, {root + "/out"}), set(), 2)
        # Made here, the tree is charged to this process's group, not to the program's. The
        # walk alone is charged under a megabyte.
        group, why_not = memory_group(16 << 20)
        if group is None:
            self.skipTest(why_not)
        self.addCleanup(remove_group, group)
        for threads in (0, 8, 64):
            with self.subTest(threads=threads):
                self.assertEqual(run_threads(threads, [target], group=group), (0, expected, ""))


    def test_names_held_by_all_in_little_memory(self):
        if posix_e2e.sanitized(THREADED):
            self.skipTest("the sanitizers' own memory would be charged to the group")
        root = self.mount()
        # 60,000 files of two long names: the first in the root's file pass, the other in the
        # one directory walked after it, so that --all holds every name (some 16 MB) while the
        # workers could read all of out/ ahead. A few files have both names in the root, made
        # before and after the rest, so that some are listed first: reported at once.
        for n in range(50):
            os.link(touch(root + "/%03d" % n), root + "/%03d-" % n)
        directory = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for d in range(60):
            os.makedirs(root + "/out/d%02d" % d)
            other = os.open(root + "/out/d%02d" % d, os.O_RDONLY | os.O_DIRECTORY)
            for n in range(1000):
                name = "%02d-%04d-" % (d, n) + "n" * 240
                os.close(os.open(name, os.O_CREAT | os.O_WRONLY, dir_fd=directory))
                os.link(name, name, src_dir_fd=directory, dst_dir_fd=other)
            os.close(other)
        os.close(directory)
        for n in range(50, 100):
            os.link(touch(root + "/%03d" % n), root + "/%03d-" % n)
        arguments = ["--all", root]
        # The walk alone, its peak counted by a group that does not limit it.
        group, why_not = memory_group(1 << 40)
        if group is None:
            self.skipTest(why_not)
        try:
            code, expected, err = run_threads(0, arguments, group=group)
            peak = group_peak(group)
        finally:
            remove_group(group)
        self.assertEqual((code, err, expected.count("Linking file:\n")), (0, "", 60100))
        # A few MiB above the walk alone's peak, workers give way and the walk completes;
        # well below it, the names held run out of room: what was printed stands.
        for limit, fits in ((peak + (4 << 20), True), (peak - (8 << 20), False)):
            group, why_not = memory_group(limit)
            try:
                # None, a fixed count, and as many as the CPUs ask, growing as reads wait.
                for threads in (0, 8, -1):
                    with self.subTest(limit=limit, threads=threads):
                        code, out, err = run_threads(threads, arguments, group=group)
                        if fits:
                            self.assertEqual((code, err), (0, ""))
                            self.assertTrue(out == expected, "%d bytes of %d" %
                                            (len(out), len(expected)))
                            continue
                        self.assertEqual((code, err), (1, "marrowby: out of memory\n"))
                        self.assertTrue(out and expected.startswith(out), out[-300:])
                        self.assertEqual(expected[len(out):len(out) + 2], "\n" + root[0])
            finally:
                remove_group(group)


class Renamed(Threads):
    """A directory renamed or mounted over while the walk is held up by a slow reader of its
    output."""

    def assert_read_ahead(self, threads, read):
        """The walk alone had not come to the directory changed; workers had read it, unless a
        machine too busy gave them no CPU for it in time (then the case shows nothing)."""
        if threads == 0:
            self.assertFalse(read)
        elif not read:
            self.skipTest("the workers had no CPU to read the directory ahead in time")

    def run_changing(self, threads, target, change, watched=None, held_after=None):
        """Runs the walk into a small pipe read only once it is full and the walk waits; then
        makes the change, and reads the rest. Where held_after is given, the pipe is first read
        up to that line and the walk let fill it again (it was held up once before, so that
        workers read ahead what lies after, whether or not the walk took the CPU first). Gives
        what the walk gave, and whether watched had been read (its access time set) before
        the change."""
        holder = os.path.dirname(watched) if watched is not None else None
        for directory in (watched, holder) if watched is not None else ():
            os.utime(directory, (0, os.stat(directory).st_mtime))
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        environment = dict(os.environ, MARROWBY_TEST_WALK_THREADS=str(threads))
        # Few descriptors, but a window that holds D2 beside z's directories, so that workers
        # read it while the walk waits.
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        process = subprocess.Popen([os.path.join(_base, "marrowby_threads"), "-nobanner", target],
                                   env=environment, stdout=write_end, stderr=subprocess.PIPE,
                                   preexec_fn=limit)
        os.close(write_end)
        out = b""
        waiting = bytearray(4)

        def held_up():
            for _ in range(400):
                time.sleep(0.01)
                fcntl.ioctl(read_end, termios.FIONREAD, waiting)
                if int.from_bytes(waiting, sys.byteorder) >= 4096 - 100:
                    break
            time.sleep(0.3)  # the workers read what they may meanwhile

        try:
            if held_after is not None:
                held_up()
                # Where the machine is busy, workers take a while to read the directory that
                # holds the watched one; the walk alone never does while held up.
                for _ in range(1000 if watched is not None and threads > 0 else 0):
                    if os.stat(holder).st_atime != 0:
                        break
                    time.sleep(0.01)
            while held_after is not None and held_after.encode() not in out:
                ready, _, _ = select.select([read_end], [], [], 60)
                self.assertTrue(ready, "the walk did not come to %r" % held_after)
                data = os.read(read_end, 512)
                self.assertTrue(data, "the walk ended before %r" % held_after)
                out += data
            held_up()
            read = watched is not None and os.stat(watched).st_atime != 0
            # Where a file system is slow they take longer.
            for _ in range(1000 if watched is not None and threads > 0 else 0):
                if read:
                    break
                time.sleep(0.01)
                read = os.stat(watched).st_atime != 0
            change()
            while True:
                data = os.read(read_end, 65536)
                if not data:
                    break
                out += data
            err = process.stderr.read()
            process.wait(timeout=60)
        finally:
            os.close(read_end)
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stderr.close()
        decode = lambda data: data.decode("utf-8", "surrogateescape")
        return (process.returncode, decode(out), decode(err)), read

    def fixture(self, files_in_x, names_in_d2):
        """The walk is held up first in a, before x, so that workers read x and D2 even where
        the walk would take x itself, given a CPU first; then in x's files, or in D2's."""
        root = self.mount()
        target = touch(root + "/target")
        os.makedirs(root + "/x/D2/sub")
        # Directories for the workers to read beside x's, fewer than the window holds, so that
        # they never keep D2 out of it while the walk waits.
        for n in range(50):
            os.makedirs(root + "/z/%03d" % n)
        # tmpfs lists the newest first: a comes before z and x.
        os.mkdir(root + "/a")
        names = []
        for n in range(60):
            names.append(root + "/a/a-name-long-enough-%04d" % n)
        for n in range(files_in_x):
            names.append(root + "/x/a-name-long-enough-%04d" % n)
        for n in range(names_in_d2):
            names.append(root + "/x/D2/b-name-long-enough-%04d" % n)
        names.append(root + "/x/D2/sub/below")
        for name in names:
            os.link(target, name)
        os.mkdir(root + "/out")
        os.link(target, root + "/out/hidden")
        self.hide(root + "/out")
        # The line of a's name the walk gives last.
        self.held_after = [p for p in walk_files(root, {root + "/out"})
                           if p.startswith(root + "/a/")][-1] + "\n"
        return root, target, set(names), len(names) + 2

    def test_changed_after_it_was_read_ahead(self):
        root, target, names, links = self.fixture(150, 20)
        d2 = root + "/x/D2"
        examined = walk_files(root, {root + "/out"})
        in_d2 = {n for n in names if n.startswith(d2 + "/")}
        without_d2 = summary(target) + scan_output(
            [p for p in examined if p not in in_d2], names - in_d2, links)
        # What the walk alone gives, coming to D2 after the change: gone, it cannot be read;
        # mounted over, it is a mount point it does not enter.
        cases = (
            ("renamed", lambda: os.rename(d2, root + "/x/E2"),
             lambda: os.rename(root + "/x/E2", d2),
             "marrowby: cannot read %s: No such file or directory\n" % d2),
            ("mounted over", lambda: subprocess.run(
                ["mount", "-t", "tmpfs", "marrowby-e2e", d2], check=True),
             lambda: subprocess.run(["umount", d2], check=True), ""),
        )
        for name, change, undo, err in cases:
            for threads in THREAD_COUNTS:
                with self.subTest(name, threads=threads):
                    try:
                        got, read = self.run_changing(threads, target, change, watched=d2,
                                                      held_after=self.held_after)
                    finally:
                        undo()
                    self.assertEqual(got, (0, without_d2, err))
                    self.assert_read_ahead(threads, read)

    def test_renamed_while_the_walk_is_in_it(self):
        root, target, names, links = self.fixture(0, 601)
        expected = summary(target) + scan_output(walk_files(root, {root + "/out"}), names, links)
        for threads in THREAD_COUNTS:
            with self.subTest(threads=threads):
                got, _ = self.run_changing(
                    threads, target, lambda: os.rename(root + "/x/D2", root + "/x/E2"),
                    held_after=self.held_after)
                os.rename(root + "/x/E2", root + "/x/D2")
                self.assertEqual(got, (0, expected, ""))

    def test_renames_all_through_the_walk(self):
        """Directories renamed to and fro while every thread count walks: the walk ends as it
        should, each name printed is one the file has (under either name of its directory),
        once, and each message names a directory that moved away. (Which names a run misses
        depends on the timing, the walk alone's too: a listing may miss an entry that moves.)"""
        root = self.mount()
        target = touch(root + "/target")
        names = set()
        for d in range(60):
            os.makedirs(root + "/r/d%02d/inner" % d)
            for n in range(8):
                name = root + "/r/d%02d/inner/name-%d" % (d, n)
                os.link(target, name)
                names.add(name)
            touch(root + "/r/d%02d/bulk" % d, 40)
        os.mkdir(root + "/out")
        os.link(target, root + "/out/hidden")
        self.hide(root + "/out")
        done = threading.Event()

        def rename():
            rng = random.Random(1)
            while not done.is_set():
                d = root + "/r/d%02d" % rng.randrange(60)
                os.rename(d, d + "-moved")
                os.rename(d + "-moved", d)

        renaming = threading.Thread(target=rename)
        renaming.start()
        try:
            for threads in THREAD_COUNTS * 3:
                with self.subTest(threads=threads):
                    code, out, err = run_threads(threads, [target])
                    self.assertEqual(code, 0)
                    listed = out.split("\nLinking files:\n", 1)[1]
                    printed = [name.replace("-moved/", "/")
                               for name in listed.splitlines() if name and name + "\n\n" != UNABLE]
                    self.assertEqual(len(printed), len(set(printed)))
                    self.assertLessEqual(set(printed), names)
                    self.assertTrue(out.endswith(UNABLE))
                    for line in err.splitlines():
                        self.assertRegex(line, r"^marrowby: cannot read %s/r/d\d\d(-moved)?"
                                         r"(/inner)?: No such file or directory$"
                                         % re.escape(root))
        finally:
            done.set()
            renaming.join()


class SlowLooks(Threads):
    """Directories changed after workers read them ahead, on a FUSE mount where every look at a
    name waits for the server (its cached entries expire at once): there, once its looks have
    been slow, workers look names up ahead of the walk, and the walk must still see a change
    the server made (the path the system keeps for an open directory does not show it)."""

    run_changing = Renamed.run_changing
    assert_read_ahead = Renamed.assert_read_ahead
    # Directories the walk takes, read ahead, between its output's hold-up and D2: enough slow
    # looks for it to count them slow well before D2.
    EARLIER = 40

    def fixture(self):
        """A new tree served with every look waiting 1 ms: gives the target, D2 on the mount and
        in the backing tree, and what the walk prints without D2's names. (New each time: a
        rename there and back changes the listing's order.)"""
        backing = self.mount()
        touch(backing + "/target")
        for name in ("a", "b"):
            os.mkdir(os.path.join(backing, name))
        # The walk looks at the first directory's files while a worker reads the other (the
        # walk would read it itself, as it goes, were it first: its subdirectories known only
        # at its end).
        first, held = [e.path for e in os.scandir(backing) if e.is_dir()]
        for n in range(50):
            touch("%s/f%02d" % (first, n))
        for name in ("p", "q"):
            os.mkdir(os.path.join(held, name))
        # The walk is held up in its files, then goes through the first subdirectory's to D2.
        earlier, d2 = [e.path for e in os.scandir(held) if e.is_dir()]
        for n in range(self.EARLIER):
            os.mkdir("%s/%02d" % (earlier, n))
        os.mkdir(d2 + "/sub")
        names = ["%s/a-name-long-enough-%04d" % (held, n) for n in range(150)]
        names += ["%s/b%02d" % (d2, n) for n in range(20)] + [d2 + "/sub/below"]
        for name in names:
            os.link(backing + "/target", name)
        mount = serve_fuse(self, "source=%s,delay=1000,entry_timeout=0,attr_timeout=0"
                           % backing)
        served = lambda path: mount + path[len(backing):]
        target, names = served(backing + "/target"), {served(name) for name in names}
        in_d2 = {n for n in names if n.startswith(served(d2) + "/")}
        examined = [served(path) for path in walk_files(backing) if served(path) not in in_d2]
        without_d2 = summary(target) + scan_output(examined, names - in_d2, len(names) + 1)
        return target, served(d2), d2, without_d2

    def test_changed_after_it_was_read_ahead(self):
        skip_without_fuse(self)
        # Renamed behind the server's back, it shows at once through it; mounted over, the
        # walk's mount table changes.
        cases = (
            ("renamed", lambda d2, backing_d2: os.rename(backing_d2, backing_d2 + "-moved"),
             lambda d2: "marrowby: cannot read %s: No such file or directory\n" % d2),
            ("mounted over", lambda d2, backing_d2: self.mount(at=d2), lambda d2: ""),
        )
        for name, change, err in cases:
            for threads in THREAD_COUNTS:
                with self.subTest(name, threads=threads):
                    target, d2, backing_d2, without_d2 = self.fixture()
                    got, read = self.run_changing(
                        threads, target, lambda: change(d2, backing_d2), watched=backing_d2)
                    self.assertEqual(got, (0, without_d2, err(d2)))
                    self.assert_read_ahead(threads, read)


class Interrupted(MountedTest):
    """A signal that ends the program while its progress line is open on a terminal: the line
    is ended first, and the program dies by that signal. The walk is held up where it names the
    directories it may not read, more of them than the small pipe on standard error holds."""

    def read_to_end(self, leader, received):
        """What the terminal gives until the program has closed it."""
        rest = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            self.assertTrue(ready, "the program did not end: %r" % (received + rest))
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal's last writer is gone
                break
            if not chunk:
                break
            rest += chunk
        return rest

    def fixture(self, shut=40):
        """A target whose only other name is out of reach (the progress line stays open), one
        with a name found first (the line it opened is closed), and the walk held up below."""
        root = self.mount("-t", "tmpfs", "-o", "mode=755", "marrowby-e2e")
        self.open_line = touch(root + "/open")
        self.closed_line = touch(root + "/closed")
        os.link(self.closed_line, root + "/closed-too")
        os.mkdir(root + "/covered")
        for target in (self.open_line, self.closed_line):
            os.chmod(target, 0o644)
            os.link(target, root + "/covered/" + os.path.basename(target))
        self.hide(root + "/covered")
        for n in range(shut):
            os.mkdir(root + "/shut-%04d-%s" % (n, "x" * 100), 0o700)
        self.opened = summary(self.open_line) + header(2, terminal=True)
        self.opened_off_terminal = summary(self.open_line) + header(2)
        self.found = (summary(self.closed_line) + header(3, terminal=True) + TERMINAL_CLEAR +
                      root + "/closed-too\n")

    def interrupt(self, target, before, number, terminal=True, worker=False, ignored=False):
        """Runs the program on target as another user, standard output on a terminal (raw) or a
        pipe; once it has written before, sends the signal to the process or to one of its
        workers. Gives how it ended (a negative signal number where one ended it) and every
        byte standard output received."""
        if terminal:
            leader, follower = os.openpty()
            tty.setraw(follower)
        else:
            leader, follower = os.pipe()
        err_read, err_write = os.pipe()
        fcntl.fcntl(err_write, F_SETPIPE_SZ, 4096)
        command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                   os.path.join(_base, "marrowby_threads"), "-nobanner", target]
        environment = dict(os.environ, MARROWBY_TEST_WALK_THREADS="2")
        ignore = lambda: signal.signal(number, signal.SIG_IGN) if ignored else None
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=follower,
                                       stderr=err_write, env=environment, preexec_fn=ignore)
        finally:
            os.close(follower)
            os.close(err_write)
        received = b""
        try:
            while len(received) < len(before.encode()):
                ready, _, _ = select.select([leader], [], [], 60)
                self.assertTrue(ready, "nothing more came: %r" % received)
                received += os.read(leader, 65536)
            self.assertEqual(received.decode(), before)
            # Held up once standard error has no room for another message (each is shorter
            # than 256 bytes): the walk and its workers have started.
            waiting = bytearray(4)
            for _ in range(6000):
                fcntl.ioctl(err_read, termios.FIONREAD, waiting)
                if int.from_bytes(waiting, sys.byteorder) > 4096 - 256:
                    break
                time.sleep(0.01)
            else:
                self.fail("the walk was never held up")
            if worker:
                tasks = [int(t) for t in os.listdir("/proc/%d/task" % process.pid)]
                others = [t for t in tasks if t != process.pid]
                self.assertTrue(others, "no worker is running")
                libc = ctypes.CDLL(None, use_errno=True)
                self.assertEqual(libc.tgkill(process.pid, others[0], number), 0)
            else:
                process.send_signal(number)
            # Read only now: an ignored signal lets the walk go on to its end.
            with open(err_read, "rb", closefd=False) as err:
                err.read()
            received += self.read_to_end(leader, received)
            return process.wait(timeout=60), received.decode()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(leader)
            os.close(err_read)

    def test_the_progress_line_is_ended_then_the_signal_ends_the_program(self):
        self.fixture()
        with open(THREADED, "rb") as program:
            thread_sanitized = b"__tsan_init" in program.read()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for worker in (False, True):
                with self.subTest(signal=number.name, worker=worker):
                    if worker and thread_sanitized:
                        self.skipTest("the thread sanitizer delivers a signal sent to a thread "
                                      "when that thread calls into the library, which a "
                                      "sleeping worker never does")
                    self.assertEqual(
                        self.interrupt(self.open_line, self.opened, number, worker=worker),
                        (-number, self.opened + "\n"))

    def test_nothing_is_added_where_no_progress_line_is_open_on_a_terminal(self):
        self.fixture()
        cases = [
            # what, target, written before the signal, signal, how run, how it ends
            ("a line closed by a name", self.closed_line, self.found, signal.SIGTERM, {},
             (-signal.SIGTERM, self.found)),
            ("no terminal", self.open_line, self.opened_off_terminal, signal.SIGINT,
             {"terminal": False}, (-signal.SIGINT, self.opened_off_terminal)),
            ("ignored by the parent", self.open_line, self.opened, signal.SIGHUP,
             {"ignored": True}, (0, self.opened + UNABLE)),
        ]
        for what, target, before, number, how, ends in cases:
            with self.subTest(what):
                self.assertEqual(self.interrupt(target, before, number, **how), ends)

    def test_a_message_on_the_same_terminal_has_ended_the_line(self):
        # Standard error on the terminal too: its first message starts on a line of its own, and
        # the walk is held up by the terminal itself, with far more messages than it holds.
        self.fixture(shut=2000)
        code, whole = run_on_terminal([self.open_line], NOBODY)
        first = self.opened + "\nmarrowby: cannot read "
        self.assertEqual((code, whole[:len(first)]), (0, first))
        process, leader = start_on_terminal([self.open_line], NOBODY)
        received = b""
        try:
            while len(received) < len(first):
                ready, _, _ = select.select([leader], [], [], 60)
                self.assertTrue(ready, "nothing more came: %r" % received)
                received += os.read(leader, len(first) - len(received))
            process.send_signal(signal.SIGTERM)
            received += self.read_to_end(leader, received)
            self.assertEqual(process.wait(timeout=60), -signal.SIGTERM)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(leader)
        # Cut short wherever the terminal was full, with nothing added.
        got = received.decode()
        self.assertLess(len(got), len(whole))
        self.assertEqual(got, whole[:len(got)])
class MovedAhead(MountedTest):
    """A name the walk has met moves into a directory the walk has still to list, and is met
    again there: it counts once, and the walk goes on to the name that never moved. A FUSE
    pass-through holds that directory's listing until the name has moved; every look at a name
    asks the server, so the old name is gone at once."""

    def moving_tree(self):
        """The target's names: two in the first directory, one in the last; the one besides the
        target moves into the middle one, blocked. Gives the mount, the names in the walk's
        order after the move, the name before it moved and what moves it."""
        skip_without_fuse(self)
        backing, control = self.mount(), self.mount()
        for name in ("d1", "d2", "d3"):
            os.mkdir(os.path.join(backing, name))
        first, middle, last = [e.name for e in os.scandir(backing)]
        target = touch(os.path.join(backing, first, "t"))
        os.link(target, os.path.join(backing, first, "v"))
        os.link(target, os.path.join(backing, last, "s"))
        mount = serve_fuse(
            self, "source=%s,block=%s,release=%s,seen=%s,entry_timeout=0,attr_timeout=0,"
            "negative_timeout=0" % (backing, middle, control + "/release", control + "/seen"))
        self.addCleanup(touch, control + "/release")
        served = lambda *names: os.path.join(mount, *names)
        met = [served(first, e.name) for e in os.scandir(os.path.join(backing, first))]

        def move():
            os.rename(os.path.join(backing, first, "v"), os.path.join(backing, middle, "v"))
            touch(control + "/release")

        return (mount, met + [served(middle, "v"), served(last, "s")], served(first, "v"),
                control + "/seen", move)

    def run_moving(self, threads, arguments, cue, move):
        """Runs the test build; once cue(output so far) holds, moves the name; gives what the
        program gave."""
        environment = dict(os.environ, MARROWBY_TEST_WALK_THREADS=str(threads))
        process = subprocess.Popen([os.path.join(_base, "marrowby_threads"), "-nobanner"] +
                                   arguments, env=environment, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        out = b""
        try:
            deadline = time.monotonic() + 60
            while not cue(out):
                self.assertLess(time.monotonic(), deadline, "no cue to move the name")
                ready, _, _ = select.select([process.stdout], [], [], 0.01)
                if ready:
                    data = os.read(process.stdout.fileno(), 65536)
                    self.assertTrue(data, "the walk ended before the name moved")
                    out += data
            move()
            rest, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        decode = lambda data: data.decode("utf-8", "surrogateescape")
        return process.returncode, decode(out + rest), decode(err)

    def test_a_name_met_again_counts_once(self):
        for threads in THREAD_COUNTS:
            with self.subTest(threads=threads):
                mount, names, moved, _, move = self.moving_tree()
                target = os.path.join(os.path.dirname(moved), "t")
                got = self.run_moving(threads, [target],
                                      lambda out: (moved + "\n").encode() in out, move)
                others = [name for name in names if name != target]
                self.assertEqual(got, (0, summary(target) + header(3) +
                                       "".join(name + "\n" for name in others), ""))

    def test_null_separated_and_every_linked_file(self):
        """Held until complete, these print nothing on the way: the walk alone entering the
        blocked directory is the cue (a worker might enter it before the walk met the name)."""
        nul = "\0"
        for arguments in (["-0"], ["--all"]):
            with self.subTest(arguments[0]):
                mount, names, moved, seen, move = self.moving_tree()
                target = os.path.join(os.path.dirname(moved), "t")
                if arguments == ["-0"]:
                    arguments, head = ["-0", target], target
                    expected = nul.join([target] + [n for n in names if n != target]) + nul * 2
                else:
                    arguments, head = ["--all", os.path.dirname(moved)], names[0]
                    expected = summary(head, 3) + header(3) + "".join(
                        name + "\n" for name in names[1:])
                got = self.run_moving(0, arguments, lambda out: os.path.exists(seen), move)
                self.assertEqual(got, (0, expected, ""))

    def test_every_linked_file_met_again_after_its_report(self):
        """--all: the target's report is out before the walk lists the blocked directory; its
        other name then moves there and is met again: the report stands, and no other follows."""
        skip_without_fuse(self)
        backing, control = self.mount(), self.mount()
        for name in ("d1", "d2"):
            os.mkdir(os.path.join(backing, name))
        first, middle = [e.name for e in os.scandir(backing)]
        os.link(touch(os.path.join(backing, first, "t")), os.path.join(backing, first, "v"))
        mount = serve_fuse(
            self, "source=%s,block=%s,release=%s,seen=%s,entry_timeout=0,attr_timeout=0,"
            "negative_timeout=0" % (backing, middle, control + "/release", control + "/seen"))
        self.addCleanup(touch, control + "/release")
        met = [e.name for e in os.scandir(os.path.join(backing, first))]
        served = [os.path.join(mount, first, name) for name in met]
        report = summary(served[0]) + header(2) + served[1] + "\n"

        def move():
            os.rename(os.path.join(backing, first, met[1]), os.path.join(backing, middle, met[1]))
            touch(control + "/release")

        got = self.run_moving(0, ["--all", mount], lambda out: out == report.encode(), move)
        self.assertEqual(got, (0, report, ""))


class StuckReader(MountedTest):
    """A directory whose listing does not come, later in the walk's order than every name: the
    program ends with the last name, whatever a worker reading ahead still waits for."""

    HANG_GUARD = 30  # seconds the program may take while the directory stays blocked

    def blocked_tree(self, deaf=False):
        """A FUSE mount of a tree whose target's second name lies in the first subdirectory,
        and whose last subdirectory is listed only once the release file exists; gives the
        target, the second name, the files in the walk's order and the control directory
        (release, seen)."""
        skip_without_fuse(self)
        backing, control = self.mount(), self.mount()
        target = touch(backing + "/target")
        for name in ("d1", "d2"):
            os.mkdir(os.path.join(backing, name))
        named, blocked = [e.name for e in os.scandir(backing) if e.is_dir()]
        touch(os.path.join(backing, named, "before"))
        os.link(target, os.path.join(backing, named, "second"))
        touch(os.path.join(backing, blocked, "inside"), 3)

        # The first subdirectory waits for a reader to enter the last one (for two seconds at
        # most), so that workers surely get there while the walk still has a name to find.
        mount = serve_fuse(self, "source=%s,block=%s,held=%s,release=%s,seen=%s%s" % (
            backing, blocked, named, control + "/release", control + "/seen",
            ",deaf" if deaf else ""))
        # Whatever the test's end, the stuck listing ends before the unmount.
        self.addCleanup(touch, control + "/release")
        order = [mount + path[len(backing):] for path in walk_files(backing)]
        return mount + "/target", os.path.join(mount, named, "second"), order, control

    def run_while_blocked(self, threads, target, expected, control):
        """Runs the program while the directory is blocked; gives its exit code, output and
        errors, whether it ended within the guard, and whether a reader had entered the
        blocked directory by the time the output was complete."""
        expected = expected.encode("utf-8", "surrogateescape")
        environment = dict(os.environ, MARROWBY_TEST_WALK_THREADS=str(threads))
        with tempfile.TemporaryFile() as err:
            process = subprocess.Popen(
                [os.path.join(_base, "marrowby_threads"), "-nobanner", target], env=environment,
                stdout=subprocess.PIPE, stderr=err)
            out, entered = bytearray(), []

            def read():
                while True:
                    data = os.read(process.stdout.fileno(), 65536)
                    if not data:
                        return
                    out.extend(data)
                    if out == expected:
                        entered.append(os.path.exists(control + "/seen"))

            reader = threading.Thread(target=read)
            reader.start()
            try:
                process.wait(timeout=self.HANG_GUARD)
                ended = True
            except subprocess.TimeoutExpired:
                ended = False
                touch(control + "/release")
                process.wait(timeout=120)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            reader.join(timeout=120)
            process.stdout.close()
            err.seek(0)
            errors = err.read()
        decode = lambda data: bytes(data).decode("utf-8", "surrogateescape")
        return process.returncode, decode(out), decode(errors), ended, entered == [True]

    def test_exits_with_the_last_name_while_a_worker_still_reads(self):
        for threads in (0, 8):
            with self.subTest(threads=threads):
                target, second, order, control = self.blocked_tree()
                expected = summary(target) + scan_output(order, {second}, 2)
                code, out, err, ended, entered = self.run_while_blocked(
                    threads, target, expected, control)
                self.assertEqual((code, out, err), (0, expected, ""))
                # Alone the walk ends before the blocked directory; with workers one of them
                # is in it, or this shows nothing.
                self.assertEqual(entered, threads > 0,
                                 "a reader in the blocked directory when the output was complete")
                self.assertTrue(ended, "still running %d s after its last name, until the "
                                "directory was released" % self.HANG_GUARD)

    def test_a_server_deaf_to_interrupts_holds_the_process_not_its_readers(self):
        """The kernel waits for the blocked listing's reply however the process ends: its
        readers see the end of both streams with the last line, and its exit code comes once
        the server answers."""
        threaded = os.path.join(_base, "marrowby_threads")
        if posix_e2e.sanitized(threaded):
            self.skipTest("a sanitizer keeps standard error for its report, and stops every "
                          "thread at the end")
        target, second, order, control = self.blocked_tree(deaf=True)
        expected = summary(target) + scan_output(order, {second}, 2)
        environment = dict(os.environ, MARROWBY_TEST_WALK_THREADS="8")
        process = subprocess.Popen([threaded, "-nobanner", target], env=environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        descriptors = (process.stdout.fileno(), process.stderr.fileno())
        streams = {descriptor: bytearray() for descriptor in descriptors}
        open_streams = set(descriptors)
        try:
            deadline = time.monotonic() + self.HANG_GUARD
            while open_streams and time.monotonic() < deadline:
                for ready in select.select(list(open_streams), [], [], 1)[0]:
                    data = os.read(ready, 65536)
                    streams[ready].extend(data)
                    if not data:
                        open_streams.discard(ready)
            entered = os.path.exists(control + "/seen")
            held = process.poll() is None
            touch(control + "/release")
            code = process.wait(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()
        out, err = (bytes(streams[d]).decode("utf-8", "surrogateescape") for d in descriptors)
        self.assertEqual((out, err), (expected, ""))
        self.assertFalse(open_streams, "a stream still open %d s after the last line, while a "
                         "worker waited for the server" % self.HANG_GUARD)
        # Else the fixture shows nothing: no worker was held in the server.
        self.assertTrue(entered and held, "a worker in the blocked directory, holding the "
                        "process, when the streams ended")
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
