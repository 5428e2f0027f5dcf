#!/usr/bin/env python3
"""The environment variables that a Windows program reads, for the table that says what each
one may steer: the names that the sources of the program and of the libraries linked into it
read (getenv and its kin called with a literal name, and the names OpenSSL defines for that),
kept where the program carries the name as a string, ASCII or UTF-16. A name the linker left
out is code the program does not have.

    environment-names.py <program.exe> <source folder>... [--table <markdown file>]

Prints the names, one a line. With --table, checks that the file names each one (as `NAME`)
and exits 1, listing the others, where it does not.
"""
import argparse
import os
import re
import sys

READERS = re.compile(
    r'\b(?:getenv|_wgetenv|secure_getenv|ossl_safe_getenv|curl_getenv|qgetenv|'
    r'qEnvironmentVariable(?:IsSet|IsEmpty|IntValue)?|GetEnvironmentVariable[AW]?|'
    r'environmentVariable)'
    r'\s*\(\s*L?"([A-Za-z_][A-Za-z0-9_]*)"')
# OpenSSL names some of the variables it reads by macros.
DEFINED = re.compile(
    r'#\s*define\s+(?:X509_CERT_(?:DIR|FILE)_EVP|CTLOG_FILE_EVP|OPENSSL_(?:HTTPS?|NO)_PROXY)'
    r'\s+"([A-Za-z_][A-Za-z0-9_]*)"')
SOURCE_ENDINGS = ('.c', '.cc', '.cpp', '.h', '.hpp', '.inc')


def names_in_sources(folders):
    names = set()
    for folder in folders:
        for top, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if d not in ('tests', 'test', 'examples', 'docs')]
            for name in files:
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                try:
                    with open(os.path.join(top, name), encoding='latin-1') as f:
                        text = f.read()
                except OSError:
                    continue
                names.update(READERS.findall(text))
                names.update(DEFINED.findall(text))
    return names


def carried(program, names):
    with open(program, 'rb') as f:
        data = f.read()
    kept = set()
    for name in names:
        # The whole name, not the end of a longer one (HOME in XDG_CONFIG_HOME).
        ascii_name = rb'(?<![A-Za-z0-9_])' + re.escape(name.encode()) + rb'\0'
        wide = (rb'(?<![A-Za-z0-9_]\0)' + re.escape(name.encode('utf-16-le')) + rb'\0\0')
        if re.search(ascii_name, data) or re.search(wide, data):
            kept.add(name)
    return kept


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('program')
    parser.add_argument('sources', nargs='+')
    parser.add_argument('--table')
    args = parser.parse_args()
    names = sorted(carried(args.program, names_in_sources(args.sources)))
    if not args.table:
        print('\n'.join(names))
        return 0
    with open(args.table, encoding='utf-8') as f:
        table = f.read()
    missing = [n for n in names if '`%s`' % n not in table]
    print('%s reads %d environment variables; %s' %
          (args.program, len(names),
           'the table names every one' if not missing else
           'the table lacks: ' + ' '.join(missing)))
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
