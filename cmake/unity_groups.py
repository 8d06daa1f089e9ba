#!/usr/bin/env python3
"""Parts the files of one target into unity groups in which no two files declare the same name.

    unity_groups.py BATCH FILE...      prints "FILE|GROUP" lines (a CMake list when joined by ";")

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


def main(argv):
    batch = max(1, int(argv[1]))
    groups = []  # [declared, brought in by using-declarations, qualifiers, namespaces opened, files]
    for path in argv[2:]:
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
        print(f'{path}|{index}')


if __name__ == '__main__':
    main(sys.argv)
