"""A tree of linked files for the tests of every linked file under a directory, and what the
program prints of it.

The metadata's reports come in a fixed order: by the name that heads each, the first of its file's
names under the directory in byte order, its other names after it in byte order. The walk's come
as it finds them; the same set of reports, the same names and counts.
"""

import os
import random

from posix_e2e import summary


def build(root, seed=35, files=1200, groups=60):
    """Files in nested directories under root/in and root/out, some of them linked across both,
    a large hashed directory, a linked symbolic link (never reported) and a linked fifo."""
    chance = random.Random(seed)
    directories = [root + "/in", root + "/in/a", root + "/in/a/b/c", root + "/in/big",
                   root + "/in/spaced name", root + "/out", root + "/out/x/y", root + "/inner"]
    for directory in directories:
        os.makedirs(directory, exist_ok=True)
    made = []
    for n in range(files):
        directory = root + "/in/big" if n % 3 == 0 else chance.choice(directories)
        path = "%s/file-%05d-%s" % (directory, n, "n" * chance.randrange(1, 60))
        with open(path, "w"):
            pass
        made.append(path)
    for n in range(groups):
        first = chance.choice(made)
        for other in range(chance.randrange(1, 5)):
            name = "%s/link-%03d-%d" % (chance.choice(directories), n, other)
            if not os.path.exists(name):
                os.link(first, name)
    os.symlink("nowhere", root + "/in/a/symlink")
    os.link(root + "/in/a/symlink", root + "/in/symlink-again", follow_symlinks=False)
    os.mkfifo(root + "/in/fifo")
    os.link(root + "/in/fifo", root + "/out/fifo-again")


def records(null_separated):
    """The reports of -0 output, each as its list of names, the heading one first."""
    out, record = [], []
    for piece in null_separated.split("\0")[:-1]:
        if piece:
            record.append(piece)
        else:
            out.append(record)
            record = []
    return out


def as_sets(reports):
    return sorted(sorted(names) for names in reports)


def rendered(reports, directory):
    """The default output of the metadata's reports, in its order, from any order of them."""
    under = directory.rstrip("/") + "/"
    ordered = []
    for names in reports:
        head = min((name for name in names if name.startswith(under)), key=os.fsencode)
        ordered.append([head] + sorted((name for name in names if name != head), key=os.fsencode))
    ordered.sort(key=lambda names: os.fsencode(names[0]))
    text = []
    for names in ordered:
        text.append(summary(names[0]) + "\nLinking file%s:\n" % ("s" if len(names) > 2 else "")
                    + "".join(name + "\n" for name in names[1:]))
    return "\n".join(text)
