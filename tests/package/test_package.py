"""Tests of the release packages and the install rules.

Runs scripts/package.sh once, which builds both packages from clean build trees, then checks
what a user gets: the .deb unpacked into a scratch root and installed into another, its program
run there, its manual page rendered, the zip's contents and the checksums.
"""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TREES = os.path.join(SOURCE, "build", "package")
PACKAGES = os.path.join(SOURCE, "build", "packages")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def cmake_value(pattern):
    return re.search(pattern, read(os.path.join(SOURCE, "CMakeLists.txt"))).group(1)


VERSION = cmake_value(r"project\(Marrowby VERSION (\d+\.\d+)")
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                      check=True).stdout.strip()
DEB = "marrowby_%s_%s.deb" % (VERSION, ARCH)
ZIP = "marrowby-%s-win64.zip" % VERSION

def run(command, **how):
    return subprocess.run(command, capture_output=True, text=True, **how)


_scratch = None


def setUpModule():
    global _scratch
    built = subprocess.run([os.path.join(SOURCE, "scripts", "package.sh")], text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if built.returncode != 0:
        raise RuntimeError("scripts/package.sh failed:\n" + built.stdout)
    _scratch = tempfile.mkdtemp(prefix="marrowby-package-")
    subprocess.run(["dpkg", "-x", os.path.join(PACKAGES, DEB), unpacked()], check=True)


def tearDownModule():
    if _scratch is not None:
        shutil.rmtree(_scratch)


def unpacked(*parts):
    return os.path.join(_scratch, "root", *parts)


def files_below(root):
    found = []
    for directory, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(directory, n), root) for n in names]
    return sorted(found)


class Deb(unittest.TestCase):
    def test_files_and_fields(self):
        self.assertEqual(files_below(unpacked()), [
            "usr/bin/marrowby",
            "usr/share/doc/marrowby/changelog.gz",
            "usr/share/doc/marrowby/copyright",
            "usr/share/man/man1/marrowby.1.gz",
        ])
        info = run(["dpkg-deb", "-f", os.path.join(PACKAGES, DEB), "Package", "Version",
                    "Architecture", "Section"], check=True).stdout
        self.assertEqual(info, "Package: marrowby\nVersion: %s\nArchitecture: %s\n"
                         "Section: utils\n" % (VERSION, ARCH))
        self.assertTrue(os.access(unpacked("usr/bin/marrowby"), os.X_OK))
        # The NTFS library is loaded where it is there: recommended, never depended on.
        fields = run(["dpkg-deb", "-f", os.path.join(PACKAGES, DEB), "Depends", "Recommends"],
                     check=True).stdout
        self.assertIn("Recommends: libntfs-3g89\n", fields)
        self.assertNotIn("ntfs", fields.split("Recommends:")[0])
        # The libraries the program links, as dpkg-shlibdeps found them: libext2fs among them.
        depends = run(["dpkg-deb", "-f", os.path.join(PACKAGES, DEB), "Depends"],
                      check=True).stdout
        self.assertRegex(depends, r"(^|, )libext2fs2(t64)? \(>= [^)]+\)(,|$)")
        self.assertRegex(depends, r"(^|, )libc6 \(>= [^)]+\)(,|$)")

    def test_installed_program_reports_on_a_file(self):
        program = unpacked("usr/bin/marrowby")
        fixture = tempfile.mkdtemp(prefix="marrowby-fixture-")
        self.addCleanup(shutil.rmtree, fixture)
        target = os.path.join(fixture, "Report.txt")
        open(target, "w").close()
        info = os.stat(target)
        banner = "\nMarrowby v%s - %s\n%s\n%s\n\n" % (
            VERSION, cmake_value(r'set\(MARROWBY_DESCRIPTION "([^"]*)"\)'),
            cmake_value(r'set\(MARROWBY_COPYRIGHT "([^"]*)"\)'),
            cmake_value(r'set\(MARROWBY_COMPANY "([^"]*)"\)'))
        summary = "%s\n\tIndex:\t0x%08X\n\tLinks:\t0\n" % (target, info.st_ino & 0xFFFFFFFF)
        usage = ("usage: %s [-nobanner] [-0] <file>...\n"
                 "       %s [-nobanner] [-0] --all DIR\n"
                 "       %s [-nobanner] [-0] --files0-from=F\n"
                 "-nobanner    Do not display the startup banner and copyright message.\n"
                 "-0, --null   End every name with a NUL and write nothing else to standard "
                 "output.\n"
                 "--all DIR    Report on every file under DIR that has other names.\n"
                 "--files0-from=F\n"
                 "             Read the files from F, each ended by a NUL; - reads standard "
                 "input.\n"
                 "--help       Display this usage text and exit.\n"
                 "--version    Display the program's name and version and exit.\n"
                 "--           Take every argument after it as a file name.\n\n"
                 % (program, program, program))
        cases = [
            # arguments, exit code, standard output (a pipe, so the banner comes there)
            ([target], 0, banner + summary),
            (["-nobanner", "Report.txt"], 0, summary),
            (["-nobanner", "-?"], 255, usage),
        ]
        for arguments, code, out in cases:
            with self.subTest(arguments=arguments):
                done = run([program] + arguments, cwd=fixture)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (code, out, ""))

    def test_manual_page_renders_without_warnings(self):
        page = unpacked("usr/share/man/man1/marrowby.1.gz")
        source = read(os.path.join(SOURCE, "man", "marrowby.1"), "rb")
        self.assertEqual(gzip.decompress(read(page, "rb")), source)
        environment = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat",
                           PAGER="cat")
        shown = run(["man", "-l", page], env=environment, check=True).stdout.splitlines()
        self.assertIn("       marrowby - report the hard links of a file", shown)
        self.assertIn("       marrowby [-nobanner] [-0] [--] file ...", shown)
        checked = run(["groff", "-man", "-ww", "-z"], input=source.decode(), env=environment)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))

    def test_copyright_carries_the_licence(self):
        licence = read(os.path.join(SOURCE, "LICENSE")).splitlines()
        self.assertEqual(licence[2], "Copyright (c) 2026 The Marrowby developers")
        terms = [" " + line if line else " ." for line in licence[4:]]
        self.assertEqual(read(unpacked("usr/share/doc/marrowby/copyright")), "\n".join([
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
            "Upstream-Name: Marrowby",
            "",
            "Files: *",
            "Copyright: 2026 The Marrowby developers",
            "License: Expat",
        ] + terms) + "\n")

    def test_changelog_names_this_version(self):
        changelog = gzip.decompress(read(unpacked("usr/share/doc/marrowby/changelog.gz"), "rb"))
        self.assertTrue(changelog.startswith(
            b"marrowby (%s) unstable; urgency=medium\n" % VERSION.encode()), changelog)

    def test_lintian_finds_no_error(self):
        checked = run(["lintian", "--fail-on", "error", os.path.join(PACKAGES, DEB)])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertNotRegex(checked.stdout, r"(?m)^E: ")

    def test_installs_and_removes_cleanly(self):
        root = os.path.join(_scratch, "installed")
        database = os.path.join(root, "var", "lib", "dpkg")
        for directory in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(database, directory))
        for name in ("status", "available"):
            open(os.path.join(database, name), "w").close()
        dpkg = ["dpkg", "--root=" + root, "--log=/dev/null"]
        # The scratch root has no libraries to depend on; the package's own files are the point.
        run(dpkg + ["--force-depends", "-i", os.path.join(PACKAGES, DEB)], check=True)
        self.assertTrue(os.access(os.path.join(root, "usr/bin/marrowby"), os.X_OK))
        status = run(dpkg + ["-s", "marrowby"], check=True).stdout
        self.assertIn("Status: install ok installed\n", status)
        run(dpkg + ["--purge", "marrowby"], check=True)
        left = [f for f in files_below(root) if not f.startswith("var/lib/dpkg/")]
        self.assertEqual(left, [])
        self.assertNotEqual(run(dpkg + ["-s", "marrowby"]).returncode, 0)


class Zip(unittest.TestCase):
    def test_contents(self):
        with zipfile.ZipFile(os.path.join(PACKAGES, ZIP)) as archive:
            self.assertEqual(sorted(archive.namelist()),
                             ["LICENSE.txt", "README.txt", "marrowby.exe"])
            self.assertEqual(archive.read("README.txt"),
                             read(os.path.join(SOURCE, "README.md"), "rb"))
            self.assertEqual(archive.read("LICENSE.txt"),
                             read(os.path.join(SOURCE, "LICENSE"), "rb"))
            program = archive.read("marrowby.exe")
        # A 64-bit console program: PE32+ for x86-64, console subsystem.
        pe = int.from_bytes(program[0x3C:0x40], "little")
        self.assertEqual(program[:2], b"MZ")
        self.assertEqual(program[pe:pe + 6], b"PE\0\0\x64\x86")
        optional = pe + 24
        self.assertEqual(program[optional:optional + 2], b"\x0b\x02")
        self.assertEqual(int.from_bytes(program[optional + 68:optional + 70], "little"), 3)


class Checksums(unittest.TestCase):
    def test_sums_name_both_packages_and_verify(self):
        sums = read(os.path.join(PACKAGES, "SHA256SUMS"))
        self.assertEqual(re.findall(r"(?m)^[0-9a-f]{64}  (.*)$", sums), [DEB, ZIP])
        self.assertEqual(sorted(os.listdir(PACKAGES)), sorted(["SHA256SUMS", DEB, ZIP]))
        checked = run(["sha256sum", "-c", "SHA256SUMS"], cwd=PACKAGES)
        self.assertEqual((checked.returncode, checked.stdout),
                         (0, "%s: OK\n%s: OK\n" % (DEB, ZIP)))


class InstallRules(unittest.TestCase):
    def test_each_build_installs_its_files(self):
        cases = [
            ("native", ["bin/marrowby", "share/man/man1/marrowby.1"]),
            ("win64", ["LICENSE.txt", "README.txt", "marrowby.exe"]),
        ]
        for tree, expected in cases:
            with self.subTest(tree=tree):
                prefix = os.path.join(_scratch, "prefix-" + tree)
                run(["cmake", "--install", os.path.join(TREES, tree), "--prefix", prefix],
                    check=True)
                self.assertEqual(files_below(prefix), expected)


if __name__ == "__main__":
    unittest.main()
