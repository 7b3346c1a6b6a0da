"""Fills ROOT with FILES empty files spread over 20 top directories of 20 subdirectories each."""
import os
import sys


def make_tree(root, total):
    dirs = []
    for a in range(20):
        top = os.path.join(root, f"d{a:02}")
        os.mkdir(top)
        dirs.append(top)
        for b in range(20):
            sub = os.path.join(top, f"sub{b:02}")
            os.mkdir(sub)
            dirs.append(sub)
    for n in range(total):
        directory = dirs[n % len(dirs)]
        path = os.path.join(directory, f"file-{n:07}.dat")
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))


if __name__ == "__main__":
    make_tree(sys.argv[1], int(sys.argv[2]))
