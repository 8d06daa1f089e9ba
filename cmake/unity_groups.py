#!/usr/bin/env python3
"""Parts the files of one target into unity groups in which no two files declare the same name.

    unity_groups.py BATCH FILE...      prints "FILE|GROUP" lines (a CMake list when joined by ";")
    unity_groups.py --self-test        the grouping rules against small pairs of files of known clashes

Two files of one group become one translation unit, so a name that each declares at namespace scope (in an
anonymous namespace, a static function, an alias, a macro) would be declared twice. The names are read
roughly, from the text; a clash this misses still builds (cmake/unity_compile.py builds that group's files one
by one), and a name read where there is none only keeps two files apart.
"""
import os
import re
import sys

COMMENTS_AND_STRINGS = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                                  re.S)
DEFINE = re.compile(r'^\s*#\s*define\s+(\w+)', re.M)
DIRECTIVE = re.compile(r'^\s*#.*?(?<!\\)$', re.M | re.S)
TYPE = re.compile(r'\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)')
ALIAS = re.compile(r'\busing\s+(\w+)\s*=')
IDENT = re.compile(r'[A-Za-z_]\w*')
MACRO_CALL = re.compile(r'^[A-Z_][A-Z0-9_]*$')


def declared_name(head):
    """The name that a statement at namespace scope declares, or None."""
    head = re.sub(r'\btemplate\s*<[^{;]*?>\s*', ' ', head).strip()
    if not head or head.startswith('using namespace') or head.startswith('namespace'):
        return None
    alias = ALIAS.search(head)
    if alias:
        return alias.group(1)
    if head.startswith('using '):
        return None  # see names_of
    paren = head.find('(')
    equals = head.find('=')
    if paren >= 0 and (equals < 0 or paren < equals):
        names = IDENT.findall(head[:paren])
        if not names or MACRO_CALL.match(names[-1]):
            return None
        return names[-1]
    kind = TYPE.match(head)
    if kind:
        return kind.group(1)
    names = IDENT.findall(head[:equals] if equals >= 0 else head)
    return names[-1] if names else None


QUALIFIER = re.compile(r'(?<![\w:])([A-Za-z_]\w*)\s*::')
USING = re.compile(r'^\s*using\s+(?!namespace\b)[\w:]*?(\w+)\s*$')


NAMESPACE = re.compile(r'\bnamespace\s+([\w:]+)\s*\{')
LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def namespaces_of(path, seen):
    """The namespaces that the file and the headers it includes from beside it (or from a folder above) open:
    in one translation unit with them, a file's `testing::` may find such a namespace before ::testing."""
    if path in seen:
        return set()
    seen.add(path)
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
    except OSError:
        return set()
    opened = {part for name in NAMESPACE.findall(text) for part in name.split('::')}
    folder = os.path.dirname(path)
    for header in LOCAL_INCLUDE.findall(text):
        for base in (folder, os.path.dirname(folder), os.path.dirname(os.path.dirname(folder))):
            candidate = os.path.join(base, header)
            if os.path.isfile(candidate):
                opened |= namespaces_of(candidate, seen)
                break
    return opened


def names_of(path):
    """What the file declares at namespace scope; what it brings in by using-declarations (the same one may
    stand twice in one translation unit, but not beside a declaration of that name); what it qualifies other
    names with."""
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    text = COMMENTS_AND_STRINGS.sub(' ', text)
    names = set(DEFINE.findall(text))
    used = set()
    text = DIRECTIVE.sub(' ', text)
    # A name used as a qualifier (`json::`) may be a namespace that another file's alias or using-declaration
    # of that name hides.
    qualifiers = set(QUALIFIER.findall(text))
    scopes = []  # 'ns' for a namespace body, 'body' for anything else
    head = ''
    for piece in re.split(r'([{};])', text):
        at_namespace_scope = all(scope == 'ns' for scope in scopes)
        if piece == '{':
            if at_namespace_scope:
                is_namespace = re.search(r'\bnamespace\b[\w:\s]*$', head) is not None
                if not is_namespace and not re.search(r'\bextern\s*$', head):
                    name = declared_name(head)
                    if name:
                        names.add(name)
                scopes.append('ns' if is_namespace or re.search(r'\bextern\s*$', head) else 'body')
            else:
                scopes.append('body')
            head = ''
        elif piece == '}':
            if scopes:
                scopes.pop()
            head = ''
        elif piece == ';':
            if at_namespace_scope and not TYPE.fullmatch(head.strip()):
                using = USING.match(head)
                name = declared_name(head)
                if using:
                    used.add(using.group(1))
                elif name:
                    names.add(name)
            head = ''
        else:
            head += piece
    return names, used, qualifiers


def groups_of(batch, paths):
    """The group of each file, in order: the first group that has room and nothing that clashes with it."""
    groups = []  # [declared, brought in by using-declarations, qualifiers, namespaces opened, files]
    chosen = []
    for path in paths:
        names, used, qualifiers = names_of(path)
        opened = namespaces_of(path, set())
        for index, group in enumerate(groups):
            declared, brought, qualifying, opening, size = group
            if (size < batch and not (names & (declared | brought | qualifying)) and not (used & declared) and
                    not (used & qualifying) and not (qualifiers & (declared | brought)) and
                    not ((qualifiers - opened) & opening) and not ((qualifying - opening) & opened)):
                declared |= names
                brought |= used
                qualifying |= qualifiers
                opening |= opened
                group[4] += 1
                break
        else:
            index = len(groups)
            groups.append([set(names), set(used), set(qualifiers), set(opened), 1])
        chosen.append(index)
    return chosen


# (what, first file, second file, whether they may share a translation unit); each case's files stand in
# namespace orvane::core, as the tests do.
SELF_TEST = [
    ("the same constant in two anonymous namespaces", "namespace {\nconstexpr const char* kTracking = \"a\";\n}",
     "namespace {\nconstexpr auto kTracking = \"b\";\n}", False),
    ("the same static function", "static int twice(int x) { return 2 * x; }",
     "static int twice(int x) {\n  return x + x;\n}", False),
    ("a type of the same name", "namespace {\nstruct Fixture {\n  int a;\n};\n}", "class Fixture : public ::testing::Test {};",
     False),
    ("a using-declaration beside a definition of that name", "using testing::error_of;",
     "namespace {\nstd::string error_of(const Answer& a) { return a.error(); }\n}", False),
    ("a using-declaration hiding a namespace used as a qualifier", "using nlohmann::json;",
     "TEST(E, Reads) { auto e = json::ReadError{\"x\"}; }", False),
    ("an alias hiding a namespace used as a qualifier", "using json = nlohmann::json;",
     "TEST(E, Reads) { auto e = json::ReadError{\"x\"}; }", False),
    ("a namespace opened in an included header, found before ::testing", "#include \"folders.hpp\"",
     "class DebugLog : public testing::Test {};", False),
    ("a macro of the same name", "#define EXPECT_ORDER(x) EXPECT_TRUE(x)", "#define EXPECT_ORDER(x) ASSERT_TRUE(x)",
     False),
    ("the same using-declaration, names of their own", "using ::testing::ElementsAre;\nint first() { return 1; }",
     "using ::testing::ElementsAre;\nint second() { return 2; }", True),
    ("tests and locals only", "TEST(A, One) {\n  int x = 1;\n  EXPECT_EQ(x, 1);\n}",
     "TEST(B, Two) {\n  int x = 2;\n  EXPECT_EQ(x, 2);\n}", True),
]


def self_test():
    import tempfile
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "folders.hpp"), "w") as f:
            f.write("#pragma once\nnamespace orvane::core::testing {\nstruct Folders {};\n}\n")
        for number, (what, first, second, together) in enumerate(SELF_TEST):
            paths = []
            for side, body in (("a", first), ("b", second)):
                path = os.path.join(tmp, f"{number}_{side}.cpp")
                includes = "".join(line + "\n" for line in body.splitlines() if line.startswith("#"))
                code = "\n".join(line for line in body.splitlines() if not line.startswith("#"))
                with open(path, "w") as f:
                    f.write(f"{includes}namespace orvane::core {{\n{code}\n}}  // namespace orvane::core\n")
                paths.append(path)
            chosen = groups_of(8, paths)
            if (chosen[0] == chosen[1]) != together:
                failures.append(f"{what}: {'kept apart' if together else 'grouped together'}")
        paths = []
        for number in range(3):
            path = os.path.join(tmp, f"batch_{number}.cpp")
            with open(path, "w") as f:
                f.write(f"int only_{number}() {{ return {number}; }}\n")
            paths.append(path)
        if groups_of(2, paths) != [0, 0, 1]:
            failures.append(f"a batch of 2 holds 2 files: {groups_of(2, paths)}")
    for failure in failures:
        print(f"unity_groups self-test: {failure}", file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    paths = argv[2:]
    for path, index in zip(paths, groups_of(max(1, int(argv[1])), paths)):
        print(f"{path}|{index}")
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
