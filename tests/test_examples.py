"""The README's first example (examples/first.py), run as a user runs it,
against the fixture server; and the type stubs (src/module/Crawlspan.pyi)
held against the module: the method table of src/module/init.cpp, the
client's attributes, the module's names, and the release version."""

import os
import re
import shutil
import socket
import unittest

import support
from support import PY3

Crawlspan = support.load_module()


def importlib_util_find(name):
    """Whether this interpreter can import `name`."""
    try:
        import importlib.util
    except ImportError:
        return False
    return importlib.util.find_spec(name) is not None
CrawlSpan = Crawlspan.CrawlSpan

FIRST = os.path.join(support.REPO_DIR, 'examples', 'first.py')
STUBS = os.path.join(support.REPO_DIR, 'src', 'module', 'Crawlspan.pyi')
REFERENCE = os.path.join(support.REPO_DIR, 'docs', 'reference.md')


def read(path):
    with open(path) as f:
        return f.read()


class FirstExampleTest(support.BaseCase):

    def run_first(self, url):
        code = ('import runpy; runpy.run_path(%r, run_name="__main__")' % FIRST)
        rc, out, err = support.run_python(code, [url], env_extra={'PYTHONIOENCODING': 'utf-8'})
        self.assertEqual((rc, err), (0, ''), url)
        return out.splitlines()

    def test_runs_as_written(self):
        refused = socket.socket()
        self.addCleanup(refused.close)
        refused.bind((support.HOST, 0))     # bound, not listening: refused at once
        refused_url = 'http://%s:%d/' % refused.getsockname()
        page = support.page_body(1)
        head = page.decode('utf-8')[:60]
        if not PY3:
            head = head.encode('utf-8')     # as the child's print wrote it
        status = ['200 ' + self.url('/page?id=1'), 'Content-Type: text/html; charset=utf-8']
        refused = '<urlopen error [Errno 111] Connection refused>'
        # (url, the lines printed by the client's methods and by the
        # Session, requests that reach the server)
        cases = [
            (self.url('/page?id=1'),
             status + ['%d bytes: %s' % (len(page), head)] +
             status + ['%d bytes in utf-8: %s' % (len(page), head)], 2),
            (self.url('/status?code=404'),
             ['no page after 3 attempts: status 404, HTTP Error 404: Not Found',
              'no page: GET %s: status 404 after 3 attempts: HTTP Error 404: Not Found'
              % self.url('/status?code=404')], 6),
            (refused_url,
             ['no page after 3 attempts: status None, ' + refused,
              'no page: GET %s: no answer after 3 attempts: %s' % (refused_url, refused)], 0),
        ]
        for url, lines, reached in cases:
            self.srv.reset()
            self.assertEqual(self.run_first(url), lines, url)
            self.assertEqual(len(self.srv.requests), reached, url)
        # The headers of today's Firefox went out.
        self.srv.reset()
        self.run_first(self.url('/page?id=2'))
        for req in self.srv.requests:
            self.assertIn('Firefox/', req.header('User-Agent'))
            self.assertEqual(req.header('Sec-Fetch-Mode'), 'navigate')
        # A body that cannot be decoded.
        line, session_line = self.run_first(self.url('/gzip-bad'))
        self.assertTrue(line.startswith('the page could not be read or decoded: '), line)
        self.assertTrue(session_line.startswith(
            'no page: GET %s: the body could not be read or decoded: '
            % self.url('/gzip-bad')), session_line)

    def test_without_a_url_it_says_to_give_one(self):
        code = ('import runpy; runpy.run_path(%r, run_name="__main__")' % FIRST)
        rc, out, err = support.run_python(code, [])
        self.assertEqual((rc, out), (1, ''))
        self.assertIn('usage: python3 examples/first.py URL', err)

    def test_the_readme_shows_it_whole(self):
        readme = read(os.path.join(support.REPO_DIR, 'README.md'))
        self.assertIn('```python\n' + read(FIRST) + '```\n', readme)


class StubsTest(unittest.TestCase):

    def test_the_release_version(self):
        # One file holds the release; the build gives it to the module.
        release = read(os.path.join(support.REPO_DIR, 'VERSION')).strip()
        changes = read(os.path.join(support.REPO_DIR, 'CHANGES.md'))
        # The newest heading is the release, or the one being made after it.
        headings = re.findall(r'^## (\S+)', changes, re.M)
        self.assertEqual(Crawlspan.__version__, release)
        self.assertIn(release, headings[:2])
        version = lambda v: tuple(int(n) for n in v.split('.'))
        self.assertGreaterEqual(version(headings[0]), version(release))
        self.assertEqual(Crawlspan.BRIMBLE_MODULE_VERSION, '1.0.4')

    @unittest.skipUnless(importlib_util_find('setuptools') or not PY3, 'needs setuptools')
    def test_setuptools_sees_the_metadata_of_pyproject(self):
        # Whichever setuptools this interpreter has, one that reads the
        # [project] table itself or one that setup.py hands it over to.
        project = read(os.path.join(support.REPO_DIR, 'pyproject.toml')).split('\n[project]\n')[1]
        field = lambda name: re.search(r'^%s = "(.*)"$' % name, project, re.M).group(1)
        classifiers = re.findall(r'^    "(.*)",$', project, re.M)
        # (In a copy of what setup.py reads: setuptools writes its egg-info
        # folder beside it.)
        with support.temp_cwd() as cwd:
            os.mkdir('cmake')
            for name in ('setup.py', 'pyproject.toml', 'VERSION', 'README.md',
                         os.path.join('cmake', 'Sources.cmake')):
                shutil.copy(os.path.join(support.REPO_DIR, name), os.path.join(cwd, name))
            rc, out, err = support.run_python(
                'import sys; __file__ = "setup.py"; sys.argv = ["setup.py", "--name", '
                '"--version", "--description", "--license", "--classifiers"]; '
                'exec(open("setup.py").read())', cwd=cwd)
        self.assertEqual(rc, 0, err)
        release = read(os.path.join(support.REPO_DIR, 'VERSION')).strip()
        self.assertEqual(out.splitlines(), [field('name'), release, field('description'), 'MIT'] +
                         classifiers)

    @unittest.skipUnless(PY3, 'the stubs are Python 3 code')
    def test_stubs_match_the_module(self):
        import ast
        tree = ast.parse(read(STUBS))
        (klass,) = [node for node in tree.body
                    if isinstance(node, ast.ClassDef) and node.name == 'CrawlSpan']
        # Every method of the table, in its order, with its parameters and
        # defaults.
        rows = [(name, params) for name, params, _ in support.method_table()]
        stubbed = []
        for node in klass.body:
            if isinstance(node, ast.FunctionDef):
                args = [a.arg for a in node.args.args[1:]]
                values = [ast.literal_eval(d) for d in node.args.defaults]
                first_optional = len(args) - len(values)
                stubbed.append((node.name, [(a,) for a in args[:first_optional]] +
                                list(zip(args[first_optional:], values))))
        self.assertEqual(stubbed, rows)
        self.assertEqual(sorted(name for name, _ in rows),
                         sorted(n for n, v in vars(CrawlSpan).items() if callable(v)))
        # The client's attributes, and the one of the class.
        annotated = [(node.target.id, 'ClassVar' in ast.dump(node.annotation))
                     for node in klass.body if isinstance(node, ast.AnnAssign)]
        self.assertEqual(sorted(n for n, shared in annotated if not shared),
                         sorted(vars(CrawlSpan())))
        self.assertEqual([n for n, shared in annotated if shared], ['currentPage'])
        # The module's names.
        names = set()
        for node in tree.body:
            if isinstance(node, ast.AnnAssign):
                names.add(node.target.id)
            elif isinstance(node, ast.Assign):
                names.update(t.id for t in node.targets)
            elif isinstance(node, ast.Import):
                names.update(a.asname for a in node.names if a.asname == a.name)
            elif isinstance(node, ast.ClassDef):
                names.add(node.name)
        names = set(n for n in names if not n.startswith('_') or n == '__version__')
        self.assertEqual(names, set(n for n in vars(Crawlspan)
                                    if not n.startswith('__') or n == '__version__'))
        # The build folder has them beside the module.
        self.assertEqual(read(os.path.join(support.BUILD_DIR, 'Crawlspan.pyi')), read(STUBS))

    def test_the_reference_has_every_method(self):
        # A heading per method of the table, with its parameters and
        # defaults as a call writes them (the constructor's is CrawlSpan()).
        headings = set(re.findall(r'^#+ `(\w+\(.*\))`$', read(REFERENCE), re.M))
        missing = []
        for name, params, _ in support.method_table():
            shown = ', '.join(p[0] if len(p) == 1 else '%s=%s' % (p[0], '""' if p[1] == ''
                                                                    else p[1]) for p in params)
            heading = '%s(%s)' % ('CrawlSpan' if name == '__init__' else name, shown)
            if heading not in headings:
                missing.append(heading)
        self.assertEqual(missing, [], 'docs/reference.md has no heading for %s' % missing)

    @unittest.skipUnless(PY3, 'the stubs are Python 3 code')
    def test_stubs_match_the_session_layer(self):
        import ast
        import inspect

        def default(node):
            try:
                return ast.literal_eval(node)
            except ValueError:
                return Ellipsis     # "...": not told (3.6 and 3.7 do not read it)

        response = Crawlspan.Response(200, 'http://x/', [], b'')
        classes = {'Session': (Crawlspan.Session, Crawlspan.Session(keep_alive=False)),
                   'Response': (Crawlspan.Response, response),
                   'FetchError': (Crawlspan.FetchError, Crawlspan.FetchError('m')),
                   '_Headers': (type(response.headers), None)}
        stubbed = {}
        for node in ast.parse(read(STUBS)).body:
            if isinstance(node, ast.ClassDef) and node.name in classes:
                stubbed[node.name] = node
        self.assertEqual(sorted(stubbed), sorted(classes))
        for name, (cls, instance) in classes.items():
            node = stubbed[name]
            # The methods and properties, each parameter with its default.
            methods = {}
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    args = f.args
                    values = [default(d) for d in args.defaults]
                    params = [a.arg for a in args.args[1:]]
                    params = list(zip(params, [Ellipsis] * (len(params) - len(values)) + values))
                    if args.vararg:
                        params.append(('*' + args.vararg.arg, Ellipsis))
                    methods[f.name] = params
            own = {}
            for n, v in vars(cls).items():
                if n == '__repr__' or (n.startswith('_') and not n.startswith('__')):
                    continue
                if isinstance(v, property):
                    own[n] = []
                elif inspect.isfunction(v):
                    own[n] = [('*' + p.name if p.kind == p.VAR_POSITIONAL else p.name,
                               p.default)
                              for p in list(inspect.signature(v).parameters.values())[1:]]
            self.assertEqual(sorted(methods), sorted(own), name)
            for n, params in methods.items():
                self.assertEqual([p for p, _ in params], [p for p, _ in own[n]], (name, n))
                for (p, value), (_, real) in zip(params, own[n]):
                    if value is not Ellipsis:
                        self.assertEqual(value, real, (name, n, p))
            # The attributes of an instance.
            if instance is not None:
                annotated = [f.target.id for f in node.body if isinstance(f, ast.AnnAssign)]
                self.assertEqual(sorted(annotated),
                                 sorted(n for n in vars(instance) if not n.startswith('_')), name)

    @unittest.skipUnless(PY3, 'the stubs are Python 3 code')
    def test_the_profile_names_are_literals(self):
        # The choices the stubs name are the ones SetBrowserProfile takes, as
        # its own message names them.
        def choices(*args):
            try:
                CrawlSpan().SetBrowserProfile(*args)
            except ValueError as e:
                return sorted(str(e).split('choose one of ')[1].split(', '))
        import ast

        def values(subscript):
            index = subscript.slice
            index = getattr(index, 'value', index)      # (an ast.Index before 3.9)
            return sorted(ast.literal_eval(e) for e in index.elts)
        tree = ast.parse(read(STUBS))
        literals = dict((node.targets[0].id, values(node.value)) for node in tree.body
                        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Subscript)
                        and getattr(node.value.value, 'id', None) == 'Literal')
        self.assertEqual(literals['_Browser'], choices('opera'))
        self.assertEqual(literals['_Platform'], choices('chrome', 'beos'))
        (profile,) = [node for node in ast.walk(tree)
                      if isinstance(node, ast.FunctionDef) and node.name == 'SetBrowserProfile']
        self.assertEqual([ast.dump(a.annotation) for a in profile.args.args[1:]],
                         [ast.dump(ast.parse(t, mode='eval').body)
                          for t in ('_Browser', 'Optional[_Platform]')])

    @unittest.skipUnless(PY3 and importlib_util_find('mypy'), 'needs mypy')
    def test_a_type_checker_holds_a_script_to_them(self):
        # As the README has it: mypy run with the interpreter that sees the
        # stubs (here the build folder's, through MYPYPATH).
        with support.temp_cwd() as cwd:
            script = os.path.join(cwd, 'script.py')
            with open(script, 'w') as f:
                f.write('import Crawlspan\n'
                        'c = Crawlspan.CrawlSpan()\n'
                        'c.SetBrowserProfile("firefox", "linux")\n'
                        'c.SetBrowserProfile("opera")\n'
                        'page: bytes = c.GetWrapper("https://example.test/")\n')
            rc, out, err = support.run_python(
                'import sys; from mypy import api; out = api.run(sys.argv[1:]); '
                'sys.stdout.write(out[0]); sys.exit(out[2])',
                ['--cache-dir', os.path.join(cwd, 'cache'), '--no-error-summary', script],
                env_extra={'MYPYPATH': support.BUILD_DIR})
        lines = [line.split(': ', 1)[1] for line in out.splitlines()]
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(len(lines), 2, out)
        self.assertIn('"SetBrowserProfile"', lines[0])
        self.assertIn('"Literal[\'chrome\', \'edge\', \'firefox\', \'safari\']"', lines[0])
        self.assertIn('Incompatible types in assignment', lines[1])


if __name__ == '__main__':
    unittest.main()
