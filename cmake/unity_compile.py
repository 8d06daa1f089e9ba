#!/usr/bin/env python3
"""Compiles one unity source, and where its files do not build as one, builds them one by one.

    unity_compile.py COMPILER-COMMAND...

The build hands every compile of a unity target through here. A command whose source is not one of CMake's
unity sources runs as it is. A unity source includes several files; two of them may declare the same
name at file scope (in anonymous namespaces, static functions, file-scope aliases), which one translation unit
cannot hold. Then each file is compiled on its own with the same command and the objects are joined into the
one object the link expects (a relocatable link), so a clash costs build time and a note, never the build.
"""
import os
import re
import subprocess
import sys
import tempfile

UNITY_SOURCE = re.compile(r"/Unity/unity_\w+_cxx\.(cxx|cpp)$")
INCLUDE = re.compile(r'^#include "(.+)"\s*$')


def option_value(args, name):
    """The value after `name` in `args` and its index, or (None, -1)."""
    for i, arg in enumerate(args[:-1]):
        if arg == name:
            return args[i + 1], i + 1
    return None, -1


def depfile_inputs(path):
    """The inputs of a make-style depfile, as its own text (escapes kept)."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read().replace("\\\n", " ")
    _, _, inputs = text.partition(": ")
    return inputs.split()


def relocatable(command, source, source_at):
    """The command with its unity source swapped for a copy that includes its files by relative paths.

    CMake's unity sources name their files by absolute paths, and a compiler cache hashes them: a clone in
    another folder would miss the cache for every unity source. The copy beside the source names the same files
    relative to itself, so that two clones with their build folders in the same place inside them read alike.
    """
    here = os.path.dirname(os.path.abspath(source))
    with open(source, encoding="utf-8") as f:
        lines = f.read().splitlines()
    moved = []
    for line in lines:
        m = INCLUDE.match(line)
        if m and os.path.isabs(m.group(1)):
            line = '#include "%s"' % os.path.relpath(m.group(1), here)
        moved.append(line)
    text = "\n".join(moved) + "\n"
    root, ext = os.path.splitext(source)
    copy = root + "_relative" + ext
    try:
        with open(copy, encoding="utf-8") as f:
            same = f.read() == text
    except OSError:
        same = False
    if not same:  # written only when it changes, so that it never looks newer than its object
        with open(copy, "w", encoding="utf-8") as f:
            f.write(text)
    relocated = list(command)
    relocated[source_at] = copy
    return relocated


def main(argv):
    command = argv[1:]
    source, source_at = option_value(command, "-c")
    if source is None or not UNITY_SOURCE.search(source):
        os.execvp(command[0], command)
    whole = subprocess.run(relocatable(command, source, source_at), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if whole.returncode == 0:
        sys.stdout.buffer.write(whole.stdout)
        return 0

    with open(source, encoding="utf-8") as f:
        parts = [m.group(1) for m in map(INCLUDE.match, f) if m]
    output, output_at = option_value(command, "-o")
    depfile, depfile_at = option_value(command, "-MF")
    target, _ = option_value(command, "-MT")
    if not parts or output is None:
        sys.stdout.buffer.write(whole.stdout)
        return whole.returncode

    # The compiler driver, without the launchers before it, joins the objects.
    driver = next((arg for arg in command if os.path.basename(arg) in ("c++", "g++", "clang++") or
                   re.search(r"(g\+\+|clang\+\+)(-[0-9.]+)?$", arg)), None)
    with tempfile.TemporaryDirectory(prefix="unity-", dir=os.path.dirname(output) or ".") as tmp:
        objects, inputs = [], []
        for i, part in enumerate(parts):
            one = list(command)
            one[source_at] = part
            one[output_at] = os.path.join(tmp, f"{i}.o")
            if depfile_at >= 0:
                one[depfile_at] = os.path.join(tmp, f"{i}.d")
            result = subprocess.run(one, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            sys.stdout.buffer.write(result.stdout)
            if result.returncode != 0:
                return result.returncode
            objects.append(one[output_at])
            if depfile_at >= 0:
                inputs += depfile_inputs(one[depfile_at])
        join = [driver or "c++", "-r", "-nostdlib", "-o", output] + objects
        result = subprocess.run(join, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        sys.stdout.buffer.write(result.stdout)
        if result.returncode != 0:
            return result.returncode
    if depfile_at >= 0:
        unique = list(dict.fromkeys([source] + inputs))
        with open(depfile, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(f"{target or output}: " + " \\\n  ".join(unique) + "\n")
    first_error = next((line for line in whole.stdout.decode(errors="replace").splitlines() if "error" in line), "")
    print(f"unity_compile: the files of {source} do not build as one, built one by one: {first_error}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
