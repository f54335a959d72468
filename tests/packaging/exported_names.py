#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks what a shared library exports against the public headers.

The functions the headers declare (and do not define inline) are read from
clang's syntax tree of the headers, with their mangled names; the library
must export exactly those, each under the version node, and carry the
expected SONAME. A library that links another one (tolm_imageio over tolm)
leaves the other's functions to it: --below names that library's headers.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile


def declared_functions(clang, headers, include_dirs):
    """Mangled names of the out-of-line functions the headers declare."""
    if not headers:
        return set()
    with tempfile.NamedTemporaryFile('w', suffix='.cpp', delete=False) as unit:
        for header in headers:
            unit.write('#include "%s"\n' % os.path.abspath(header))
    try:
        command = [clang, '-x', 'c++', '-std=c++17', '-fsyntax-only', '-Xclang', '-ast-dump=json',
                   '-Xclang', '-ast-dump-filter=tolm']
        command += ['-I' + d for d in include_dirs] + [unit.name]
        dump = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(unit.name)
    # The filtered dump is a series of JSON documents, one per matching
    # declaration at the outermost level.
    decoder = json.JSONDecoder()
    names = set()
    at = 0
    while True:
        while at < len(dump) and dump[at].isspace():
            at += 1
        if at == len(dump):
            break
        node, at = decoder.raw_decode(dump, at)
        collect(node, names, in_tolm=False)
    return names


FUNCTION_KINDS = {'FunctionDecl', 'CXXMethodDecl', 'CXXConstructorDecl', 'CXXDestructorDecl'}


def collect(node, names, in_tolm):
    kind = node.get('kind')
    if kind == 'NamespaceDecl':
        in_tolm = in_tolm or node.get('name') == 'tolm'
    elif kind in ('ClassTemplateDecl', 'FunctionTemplateDecl'):
        return  # templates live in the headers
    elif kind in FUNCTION_KINDS:
        body = any(child.get('kind') == 'CompoundStmt' for child in node.get('inner', []))
        inline = node.get('inline') or node.get('constexpr') or node.get('isImplicit')
        special = node.get('explicitlyDeleted') or node.get('explicitlyDefaulted')
        name = node.get('mangledName', '')
        public = in_tolm or name.startswith('tolm_')
        if public and not (body or inline or special) and name:
            names.add(name)
        return
    for child in node.get('inner', []):
        collect(child, names, in_tolm)


def exported_symbols(nm, library):
    """The library's exported names, each with its version node."""
    out = subprocess.run([nm, '-D', '--defined-only', '--format=posix', library], check=True,
                         capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or fields[1] == 'A':  # version nodes are absolute symbols
            continue
        name, _, version = fields[0].partition('@')
        symbols[name] = version.lstrip('@')
    return symbols


def soname(objdump, library):
    out = subprocess.run([objdump, '-p', library], check=True, capture_output=True, text=True).stdout
    match = re.search(r'^\s*SONAME\s+(\S+)', out, re.M)
    return match.group(1) if match else None


def demangled(names):
    if not names:
        return []
    out = subprocess.run(['c++filt'], input='\n'.join(sorted(names)), capture_output=True, text=True)
    return out.stdout.splitlines() if out.returncode == 0 else sorted(names)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--library', required=True)
    parser.add_argument('--soname', required=True, help='the SONAME the library must carry')
    parser.add_argument('--file-name', required=True, help='the name of the file the SONAME link leads to')
    parser.add_argument('--version-node', default='TOLM_0')
    parser.add_argument('--headers', nargs='+', required=True, help='the public headers of the library')
    parser.add_argument('--below', nargs='*', default=[], help='headers of the libraries it links')
    parser.add_argument('--include', nargs='+', required=True)
    parser.add_argument('--clang', default='clang++')
    parser.add_argument('--nm', default='nm')
    parser.add_argument('--objdump', default='objdump')
    args = parser.parse_args()

    problems = []
    expected = declared_functions(args.clang, args.headers, args.include)
    expected -= declared_functions(args.clang, args.below, args.include)
    if not expected:
        problems.append('the headers declare no function: the check cannot have read them')
    symbols = exported_symbols(args.nm, args.library)
    for line in demangled(expected - symbols.keys()):
        problems.append('declared in the public headers but not exported: ' + line)
    for line in demangled(symbols.keys() - expected):
        problems.append('exported but not declared in the public headers: ' + line)
    for name, version in sorted(symbols.items()):
        if name in expected and version != args.version_node:
            problems.append('%s is exported under version "%s", not %s' % (name, version, args.version_node))

    found = soname(args.objdump, args.library)
    if found != args.soname:
        problems.append('SONAME is %s, not %s' % (found, args.soname))
    linked = os.path.join(os.path.dirname(args.library), args.soname)
    if os.path.basename(os.path.realpath(linked)) != args.file_name:
        problems.append('%s leads to %s, not %s' % (linked, os.path.realpath(linked), args.file_name))

    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print('%s: %d public functions exported, nothing else; SONAME %s' %
              (os.path.basename(args.library), len(expected), found))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
