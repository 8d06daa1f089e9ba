#!/usr/bin/env python3
"""Parts the test files of one program into unity groups in which no two files declare the same name.

    unity_groups.py BATCH FILE...      prints "FILE|GROUP" lines (a CMake list when joined by ";")

Two files of one group become one translation unit, so a name that each declares at namespace scope (in an
anonymous namespace, a static function, an alias, a macro) would be declared twice. The names are read
roughly, from the text; a clash this misses still builds (cmake/unity_compile.py builds that group's files one
by one), and a name read where there is none only keeps two files apart.
"""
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
        return None  # a using-declaration may stand twice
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


def names_of(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    text = COMMENTS_AND_STRINGS.sub(' ', text)
    names = set(DEFINE.findall(text))
    text = DIRECTIVE.sub(' ', text)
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
                name = declared_name(head)
                if name:
                    names.add(name)
            head = ''
        else:
            head += piece
    return names


def main(argv):
    batch = max(1, int(argv[1]))
    groups = []  # [names, size]
    for path in argv[2:]:
        names = names_of(path)
        for index, (taken, size) in enumerate(groups):
            if size < batch and not (taken & names):
                taken |= names
                groups[index][1] += 1
                break
        else:
            index = len(groups)
            groups.append([set(names), 1])
        print(f'{path}|{index}')


if __name__ == '__main__':
    main(sys.argv)
