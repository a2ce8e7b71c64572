#!/usr/bin/python3
"""The agent's services and the desktop stay apart: nothing under src/desktop or src/tray
includes the agent's own code (src/app and the measuring libraries below it), and the
agent's entry and services include nothing of the desktop. Both talk through the loopback
API alone.

    layering_test.py SOURCE_DIR
"""

import os
import re
import sys
import unittest

SRC = None
DESKTOP = ('desktop', 'tray')
# What the desktop's programs may use: the shared basics and the API's client.
DESKTOP_MAY = ('base', 'config', 'apiclient', 'desktop', 'tray')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/', re.M)


def includes(folder):
    """{file: [folders of its quoted includes]} under src/folder."""
    found = {}
    for root, _, files in os.walk(os.path.join(SRC, folder)):
        for f in files:
            if f.endswith(('.cpp', '.h')):
                path = os.path.join(root, f)
                with open(path, encoding='utf-8') as fh:
                    found[os.path.relpath(path, SRC)] = INCLUDE.findall(fh.read())
    return found


class Layering(unittest.TestCase):
    def test_the_desktop_includes_nothing_of_the_agent(self):
        for folder in DESKTOP:
            for path, deps in includes(folder).items():
                bad = [d for d in deps if d not in DESKTOP_MAY]
                self.assertEqual(bad, [], f'{path} includes {bad}')

    def test_the_agent_includes_nothing_of_the_desktop(self):
        for folder in os.listdir(SRC):
            if folder in DESKTOP or not os.path.isdir(os.path.join(SRC, folder)):
                continue
            for path, deps in includes(folder).items():
                bad = [d for d in deps if d in DESKTOP]
                self.assertEqual(bad, [], f'{path} includes {bad}')


if __name__ == '__main__':
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    SRC = os.path.join(os.path.abspath(sys.argv[1]), 'src')
    prog = unittest.main(argv=[sys.argv[0], '-v'], exit=False)
    sys.exit(0 if prog.result.wasSuccessful() else 1)
