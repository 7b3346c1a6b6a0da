"""End-to-end tests of what the Windows program's drive walk opens, under Wine.

Names that a plain path would not reach as listed (a trailing space or dot, a device name, a
character Wine cannot take in a long name), links that Wine lists as plain files, and depth.
Each tree is a drive of its own; its target is "t.txt" at the root, and Wine lists directories
sorted by name ignoring case, so the walk's order is known.
"""

import os
import subprocess
import unittest

from wine_e2e import CLEAR, UNLOCATED, WineCase, link, redirected, summary, touch


CHAIN = 1000


def remove_chain(top):
    for depth in range(CHAIN, 0, -1):
        directory = os.path.join(top, *["d"] * depth)
        for name in os.listdir(directory):
            if name != "d":
                os.remove(os.path.join(directory, name))
        os.rmdir(directory)


def header(links):
    return "\nLinking file%s:\nScanning" % ("s" if links > 2 else "")


class WalkOpensTests(WineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.trees = {}

    @classmethod
    def tree(cls, name, others, decoys=(), symlinks=()):
        """A drive whose target has the other names given; decoys are other files, symlinks
        (path, target) pairs."""
        top = os.path.join(cls.root, name)
        target = os.path.join(top, "t.txt")
        touch(target)
        for other in others:
            link(target, os.path.join(top, other))
        for decoy in decoys:
            touch(os.path.join(top, decoy))
        for path, pointee in symlinks:
            os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
            os.symlink(pointee, os.path.join(top, path))
        return cls.map_drive(top), target, len(others)

    def assertWalk(self, letter, target, others, body):
        self.assertRun(["-nobanner", letter + r":\t.txt"], 0,
                       redirected(summary(letter + r":\t.txt", target, others) +
                                  header(others + 1) + body))

    def test_a_file_symbolic_link_is_never_a_name(self):
        # Wine lists them as plain files, and opening one reaches the target: taken for a
        # name, the first would end the walk before the real one.
        letter, target, others = self.tree(
            "symlink", ["z/x.txt"],
            symlinks=[("a.txt", "t.txt"), ("b/t.txt", "../t.txt"), ("z/w.txt", "x.txt")])
        self.assertWalk(letter, target, others, CLEAR + letter + r":\z\x.txt" + "\n")

    def test_names_ending_in_a_space_or_a_dot(self):
        # Each beside a file of the name without it: the plain path drops the last character.
        letter, target, others = self.tree("trailing", ["sub/p", "sub/q.", "sub/r "],
                                           decoys=["sub/p ", "sub/q", "sub/r", "sub/s."])
        body = "".join(CLEAR + letter + ":\\sub\\" + name + "\n" for name in ("p", "q.", "r "))
        self.assertWalk(letter, target, others, body)

    def test_device_names(self):
        letter, target, others = self.tree("devices", ["AUX", "COM1.log", "d/nul.txt"],
                                           decoys=["con", "d/prn.txt"])
        body = "".join(CLEAR + letter + ":\\" + name + "\n"
                       for name in ("AUX", "COM1.log", r"d\nul.txt"))
        self.assertWalk(letter, target, others, body)

    def test_names_wine_opens_only_by_their_short_name(self):
        # Wine lists these long names but refuses them; its short names reach them. A name
        # with a control character gets no short name, and stays out of reach.
        names = ['a"b', "a*b", "a:b", "a<b", "a>b", "a?b", "a|b", "g. ", "s*d/in.txt"]
        letter, target, others = self.tree("short names", names + ["c\x01d"])
        body = "".join(CLEAR + letter + ":\\" + name.replace("/", "\\") + "\n" for name in names)
        self.assertWalk(letter, target, others, body + UNLOCATED)

    def test_several_files_and_every_linked_file_share_one_walk(self):
        letter, target, _ = self.tree("several", ["sub/x.txt"], decoys=["s.txt"])
        top = os.path.dirname(target)
        touch(os.path.join(top, "u.txt"))
        link(os.path.join(top, "u.txt"), os.path.join(top, "z", "u2.txt"))
        at = lambda name: letter + ":\\" + name
        report_t = summary(at("t.txt"), target, 1) + "\nLinking file:\n" + at("sub\\x.txt\n")
        report_u = (summary(at("u.txt"), os.path.join(top, "u.txt"), 1) + "\nLinking file:\n" +
                    at("z\\u2.txt\n"))
        cases = [
            # Reports in the arguments' order, a failure in its place, no progress off a console.
            ([at("u.txt"), at("missing.txt"), at("t.txt"), at("s.txt")], 1,
             report_u + "\nError opening " + at("missing.txt") + ":\nFile not found.\n\n" +
             report_t + "\n" + summary(at("s.txt"), os.path.join(top, "s.txt"), 0)),
            (["-all", at("")], 0, report_t + "\n" + report_u),
            (["/ALL", at("sub")], 0,
             summary(at("sub\\x.txt"), target, 1) + "\nLinking file:\n" + at("t.txt\n")),
        ]
        for args, code, out in cases:
            with self.subTest(args=args):
                self.assertRun(["-nobanner"] + args, code, redirected(out))

    def test_a_directory_the_walk_is_inside_is_not_walked_again(self):
        # A bind mount of the drive's root below it: Wine shows it as a plain directory (one
        # file system), and walked, it would give the target as its own other name and end
        # the walk before the real one.
        letter, target, others = self.tree("bind mount", ["z/u.txt"])
        top = os.path.dirname(target)
        loop = os.path.join(top, "d", "loop")
        os.makedirs(loop)
        if subprocess.run(["mount", "--bind", top, loop], capture_output=True).returncode != 0:
            self.skipTest("cannot bind-mount here")
        self.addCleanup(subprocess.run, ["umount", loop], check=True)
        self.assertWalk(letter, target, others, CLEAR + letter + r":\z\u.txt" + "\n")

    def test_one_drive_in_either_case(self):
        # From the drive's root a relative argument gets the letter as Wine gives the current
        # directory, in upper case; a typed one is lowered. One drive, one walk, and each
        # report's names under its own spelling of the drive, as each alone would print them.
        letter, target, _ = self.tree("either case", ["sub/x.txt"])
        top = os.path.dirname(target)
        touch(os.path.join(top, "u.txt"))
        link(os.path.join(top, "u.txt"), os.path.join(top, "z", "u2.txt"))
        up = letter.upper()
        u = os.path.join(top, "u.txt")
        expected = (summary(up + r":\t.txt", target, 1) + "\nLinking file:\n" + up +
                    ":\\sub\\x.txt\n\n" + summary(letter + r":\u.txt", u, 1) +
                    "\nLinking file:\n" + letter + ":\\z\\u2.txt\n")
        self.assertRun(["-nobanner", "t.txt", letter + r":\u.txt"], 0, redirected(expected),
                       cwd=top)

    def test_a_chain_of_a_thousand_directories(self):
        # Deeper than Python's recursion lets os.makedirs and shutil.rmtree go.
        letter, target, others = self.tree("chain", [])
        chain = os.path.join(os.path.dirname(target), *["d"] * CHAIN)
        self.addCleanup(remove_chain, os.path.dirname(target))
        for depth in range(1, CHAIN + 1):
            os.mkdir(os.path.join(os.path.dirname(target), *["d"] * depth))
        os.link(target, os.path.join(chain, "x.txt"))
        self.assertWalk(letter, target, 1, CLEAR + letter + ":\\" + "d\\" * CHAIN + "x.txt\n")


if __name__ == "__main__":
    unittest.main()
