"""The house rules of src/, read from the sources themselves (the
interpreter alone, no build needed): every translation unit includes
Python.h first; includes point down the floors, never up, never across to a
folder that stands beside the includer's, and never in a circle; and no
file but src/host/compat.hpp (and the few host/ bodies named below) tests
the interpreter's version.

The floors, bottom to top; a folder of src/ that is not named here fails
the test until it is given its floor."""

import os
import re
import shutil
import tempfile
import unittest

REPO_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC_DIR = os.path.join(REPO_DIR, 'src')

FLOORS = {
    'host': 0,
    'core': 1, 'wire': 1,
    'client': 2, 'requests': 2,
    'module': 3,
}
# Headers the build writes (into its own folder) and who includes them.
GENERATED = {'module/session_code.hpp'}
# Where a version test may stand: the vocabulary, and the host/ bodies of
# what each line's host does differently at the level of Python (the
# argument vector or tuple, the print statement, the forms of text, the
# standard library's places, the class slot).
VERSION_HOME = 'host/compat.hpp'
VERSION_BODIES = {'host/binding.cpp', 'host/console.cpp', 'host/text.cpp', 'host/stdlib.cpp',
                  'host/types.cpp'}
VERSION_TEST = re.compile(
    r'\b(PY_VERSION_HEX|PY_MAJOR_VERSION|PY_MINOR_VERSION|CRAWLSPAN_PY3|CRAWLSPAN_FASTCALL)\b')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_ENDINGS = ('.cpp', '.hpp')


def code_lines(text):
    """The lines of a C++ file without its comments (string literals stay;
    none of them holds a version test or an include)."""
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    return [re.sub(r'//.*', '', line) for line in text.split('\n')]


class Tree(object):
    """The sources below `src`: each file's includes, as paths below src."""

    def __init__(self, src):
        self.src = src
        self.files = {}     # 'client/chain.cpp' -> [(line number, '<' or '"', target)]
        for folder in sorted(os.listdir(src)):
            path = os.path.join(src, folder)
            if not os.path.isdir(path):
                continue
            for name in sorted(os.listdir(path)):
                if name.endswith(SOURCE_ENDINGS):
                    self.read(folder + '/' + name)

    def read(self, rel):
        with open(os.path.join(self.src, rel)) as f:
            self.lines = code_lines(f.read())
        includes = []
        for number, line in enumerate(self.lines, 1):
            m = INCLUDE.match(line)
            if m:
                includes.append((number, m.group(1), m.group(2)))
        self.files[rel] = (includes, self.lines)

    def target(self, rel, name):
        """The file below src that `#include "name"` in `rel` names."""
        joined = os.path.normpath(os.path.join(os.path.dirname(rel), name))
        return joined.replace(os.sep, '/')

    def local_includes(self, rel):
        includes, _ = self.files[rel]
        return [(n, self.target(rel, name)) for n, kind, name in includes if kind == '"']


def problems_of(tree):
    """Every breach of the rules in `tree`, one line each."""
    problems = []
    for rel in sorted(tree.files):
        folder = rel.split('/')[0]
        if folder not in FLOORS:
            problems.append('%s: the folder %s/ has no floor in FLOORS' % (rel, folder))
            continue
        includes, lines = tree.files[rel]
        if rel.endswith('.cpp') and (not includes or includes[0][1:] != ('<', 'Python.h')):
            problems.append('%s: Python.h is not its first include' % rel)
        for number, target in tree.local_includes(rel):
            where = '%s:%d includes %s' % (rel, number, target)
            if target not in tree.files:
                if target not in GENERATED:
                    problems.append('%s, which is no file of src/' % where)
                continue
            other = target.split('/')[0]
            if other == folder or other not in FLOORS:
                continue
            if FLOORS[other] > FLOORS[folder]:
                problems.append('%s: it points up (%s/ stands above %s/)' % (where, other, folder))
            elif FLOORS[other] == FLOORS[folder]:
                problems.append('%s: %s/ and %s/ stand side by side' % (where, folder, other))
        if rel != VERSION_HOME and rel not in VERSION_BODIES:
            for number, line in enumerate(lines, 1):
                m = VERSION_TEST.search(line)
                if m:
                    problems.append('%s:%d tests the version (%s) outside %s'
                                    % (rel, number, m.group(1), VERSION_HOME))
    problems.extend(circles_of(tree))
    return problems


def circles_of(tree):
    """The include circles, each as the path that closes it."""
    found, state = [], {}

    def visit(rel, path):
        state[rel] = 'open'
        for _, target in tree.local_includes(rel):
            if target not in tree.files:
                continue
            if state.get(target) == 'open':
                circle = path[path.index(target):] + [target]
                found.append('an include circle: ' + ' -> '.join(circle))
            elif target not in state:
                visit(target, path + [target])
        state[rel] = 'done'

    for rel in sorted(tree.files):
        if rel not in state:
            visit(rel, [rel])
    return found


class LayoutTest(unittest.TestCase):

    def test_src_keeps_the_house_rules(self):
        problems = problems_of(Tree(SRC_DIR))
        self.assertEqual(problems, [], '\n' + '\n'.join(problems))

    def test_every_translation_unit_is_built(self):
        # cmake/Sources.cmake, which CMakeLists.txt and setup.py both read,
        # names every .cpp of src/, and only those.
        with open(os.path.join(REPO_DIR, 'cmake', 'Sources.cmake')) as f:
            text = re.sub(r'#[^\n]*', '', f.read())
        lists = dict(re.findall(r'\bset\(\s*(\w+)\s+([^)]*)\)', text))
        listed = lists['CRAWLSPAN_SOURCES'].replace('${CRAWLSPAN_WIRE_SOURCES}',
                                                    lists['CRAWLSPAN_WIRE_SOURCES']).split()
        units = ['src/' + rel for rel in Tree(SRC_DIR).files if rel.endswith('.cpp')]
        self.assertEqual(sorted(listed), sorted(units))

    def test_every_folder_has_a_floor(self):
        folders = [f for f in os.listdir(SRC_DIR) if os.path.isdir(os.path.join(SRC_DIR, f))]
        self.assertEqual(sorted(set(folders) - set(FLOORS)), [])

    def test_each_breach_is_found(self):
        # A tree of a few files, each fault planted once: what the check
        # says of it.
        faults = [
            ({'host/a.hpp': '#include "../client/b.hpp"\n', 'client/b.hpp': ''},
             'host/a.hpp:1 includes client/b.hpp: it points up (client/ stands above host/)'),
            ({'client/a.cpp': '#include <Python.h>\n#include "../requests/b.hpp"\n',
              'requests/b.hpp': ''},
             'client/a.cpp:2 includes requests/b.hpp: client/ and requests/ stand side by side'),
            ({'core/a.hpp': '#include "../wire/b.hpp"\n', 'wire/b.hpp': ''},
             'core/a.hpp:1 includes wire/b.hpp: core/ and wire/ stand side by side'),
            ({'host/a.hpp': '#include "b.hpp"\n', 'host/b.hpp': '#include "a.hpp"\n'},
             'an include circle: host/a.hpp -> host/b.hpp -> host/a.hpp'),
            ({'client/a.cpp': '#include <Python.h>\n#if PY_VERSION_HEX >= 0x03090000\n#endif\n'},
             'client/a.cpp:2 tests the version (PY_VERSION_HEX) outside host/compat.hpp'),
            ({'core/a.cpp': '#include <Python.h>\nint x = CRAWLSPAN_PY3 ? 1 : 2;\n'},
             'core/a.cpp:2 tests the version (CRAWLSPAN_PY3) outside host/compat.hpp'),
            ({'wire/a.cpp': '#include <cstddef>\n#include <Python.h>\n'},
             'wire/a.cpp: Python.h is not its first include'),
            ({'module/a.cpp': '#include <Python.h>\n#include "missing.hpp"\n'},
             'module/a.cpp:2 includes module/missing.hpp, which is no file of src/'),
            ({'extra/a.hpp': ''}, 'extra/a.hpp: the folder extra/ has no floor in FLOORS'),
        ]
        # What the rules let stand: includes down and within a folder,
        # a version test in a comment or in compat.hpp.
        allowed = {'host/compat.hpp': '#if PY_MAJOR_VERSION >= 3\n#endif\n',
                   'host/host.hpp': '#include "compat.hpp"\n',
                   'core/c.hpp': '#include "../host/host.hpp"\n// (CRAWLSPAN_PY3: not here)\n',
                   'client/c.cpp': '#include <Python.h>\n#include "../core/c.hpp"\n'}
        for files, said in faults:
            tree_files = dict(allowed, **files)
            self.assertEqual(problems_of(self.tree(tree_files)), [said], said)
        self.assertEqual(problems_of(self.tree(allowed)), [])

    def tree(self, files):
        src = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, src)
        for rel, text in files.items():
            path = os.path.join(src, *rel.split('/'))
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            with open(path, 'w') as f:
                f.write(text)
        return Tree(src)


if __name__ == '__main__':
    unittest.main()
