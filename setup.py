# Builds the module through setuptools, from what CMakeLists.txt builds it
# from: the sources, flags and codings' libraries of cmake/Sources.cmake, the
# release of VERSION, the metadata of pyproject.toml. python -m pip install .
# (see the README for which pip route serves which interpreter).
import ast
import glob
import io
import os
import re
import subprocess
import sys
import sysconfig

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, 'src', 'module', 'Crawlspan.pyi')
# Where the stubs go in the lib folder: beside the module, where editors read
# them, and as the stub package that type checkers find in a site folder.
STUB_PLACES = [['Crawlspan.pyi'], ['Crawlspan-stubs', '__init__.pyi']]


def read(name):
    """A file of the tree, as the line's own str (UTF-8 text)."""
    with io.open(os.path.join(HERE, name), encoding='utf-8') as f:
        text = f.read()
    return text if sys.version_info[0] > 2 else text.encode('utf-8')


def cmake_lists(name):
    """The lists that a CMake file sets, set(NAME word word ...), each as
    its words, a ${NAME} in them standing for a list set before it."""
    text = re.sub(r'#[^\n]*', '', read(name))
    lists = {}
    for list_name, words in re.findall(r'\bset\(\s*(\w+)\s+([^)]*)\)', text):
        lists[list_name] = []
        for w in words.split():
            ref = re.match(r'\$\{(\w+)\}$', w)
            lists[list_name] += lists[ref.group(1)] if ref else [w]
    return lists


def pyproject_metadata():
    """setup()'s keywords for the [project] table of pyproject.toml, for a
    setuptools that does not read the table itself (before 61: those of
    Python 2.7 and 3.6-3.9): strings, arrays of strings and inline tables
    of strings, as the table writes them."""
    table = read('pyproject.toml').split('\n[project]\n', 1)[1].split('\n[', 1)[0]
    project = {}
    for key, value in re.findall(r'^([\w-]+)\s*=\s*(".*?"|\[.*?\]|\{.*?\})\s*$', table, re.M | re.S):
        if value.startswith('{'):
            value = '{%s}' % re.sub(r'(\w+)\s*=', r'"\1":', value[1:-1])
        project[key] = ast.literal_eval(value)
    keywords = {'name': project['name'], 'description': project['description'],
                'license': project['license']['text'],
                'python_requires': project['requires-python'],
                'classifiers': project['classifiers'],
                'long_description': read(project['readme']),
                'long_description_content_type': 'text/markdown'}
    scripts = read('pyproject.toml').split('\n[project.scripts]\n', 1)[1].split('\n[', 1)[0]
    keywords['entry_points'] = {'console_scripts': [
        '%s = %s' % pair for pair in re.findall(r'^([\w-]+)\s*=\s*"(.*?)"\s*$', scripts, re.M)]}
    return keywords


BUILD = cmake_lists(os.path.join('cmake', 'Sources.cmake'))
RELEASE = read('VERSION').strip()
# The Session layer goes into the module as its text and its code, written
# into a header by the embedder that CMakeLists.txt runs too, here with the
# interpreter that builds.
SESSION = os.path.join(HERE, *BUILD['CRAWLSPAN_SESSION_PY'][0].split('/'))
SESSION_EMBEDDER = os.path.join(HERE, *BUILD['CRAWLSPAN_SESSION_EMBEDDER'][0].split('/'))


def write_session_header(folder):
    if not os.path.isdir(folder):
        os.makedirs(folder)
    subprocess.check_call([sys.executable, SESSION_EMBEDDER, SESSION,
                           os.path.join(folder, 'session_code.hpp')])


class CxxBuildExt(build_ext):
    """C++17, with the interpreter's C-only warning flags left out; the type
    stubs go into the build's lib folder with the module, so that every
    install of the module installs them too."""

    def build_extensions(self):
        self.compiler.compiler_so = [f for f in self.compiler.compiler_so
                                     if f != '-Wstrict-prototypes']
        generated = os.path.join(self.build_temp, 'generated')
        write_session_header(generated)
        for ext in self.extensions:
            ext.include_dirs.append(generated)
        build_ext.build_extensions(self)

    def run(self):
        build_ext.run(self)
        for path in self._stub_outputs():
            self.mkpath(os.path.dirname(path))
            self.copy_file(STUBS, path)

    def get_outputs(self):
        return build_ext.get_outputs(self) + self._stub_outputs()

    def _stub_outputs(self):
        if self.inplace:
            return []
        return [os.path.join(self.build_lib, *place) for place in STUB_PLACES]


def tree(pattern):
    return sorted(os.path.relpath(p, HERE)
                  for p in glob.glob(os.path.join(HERE, 'src', '*', pattern)))


def pkg_config(package):
    """(include dirs, library dirs, libraries) from pkg-config, or None."""
    try:
        with open(os.devnull, 'w') as quiet:
            out = subprocess.check_output(['pkg-config', '--cflags', '--libs', package],
                                          stderr=quiet)
    except (OSError, subprocess.CalledProcessError):
        return None
    words = out.decode('ascii', 'replace').split()
    return tuple([w[2:] for w in words if w.startswith(flag)] for flag in ('-I', '-L', '-l'))


def header_dirs():
    """Where the compiler looks for a system header."""
    dirs = [sysconfig.get_config_var('INCLUDEDIR'), '/usr/local/include', '/usr/include']
    multiarch = sysconfig.get_config_var('MULTIARCH')
    if multiarch:
        dirs.append(os.path.join('/usr/include', multiarch))
    return [d for d in dirs if d]


def content_codings():
    """The Extension arguments that link the codings' libraries, as
    Sources.cmake names them: each through pkg-config, else by its plain
    name when its header is there."""
    found = {'include_dirs': [], 'library_dirs': [], 'libraries': [], 'define_macros': []}
    for name in ('CRAWLSPAN_CODEC_ZLIB', 'CRAWLSPAN_CODEC_BROTLI', 'CRAWLSPAN_CODEC_ZSTD'):
        package, header, library = BUILD[name][:3]
        define = BUILD[name][3] if len(BUILD[name]) > 3 else None
        flags = pkg_config(package)
        if flags is None and any(os.path.isfile(os.path.join(d, *header.split('/')))
                                 for d in header_dirs()):
            flags = ([], [], [library])
        if flags is None and define is None:
            raise SystemExit('%s is missing (on Debian: apt-get install zlib1g-dev)' % header)
        if define:
            found['define_macros'].append((define, '1' if flags else '0'))
        for key, values in zip(('include_dirs', 'library_dirs', 'libraries'), flags or ()):
            found[key] += [v for v in values if v not in found[key]]
    return found


flags = BUILD['CRAWLSPAN_CXX_FLAGS'][:]
if sys.version_info[0] == 2:
    flags += BUILD['CRAWLSPAN_PYTHON2_CXX_FLAGS']
codings = content_codings()
# A setuptools that reads pyproject.toml's [project] table takes the
# metadata from there, and only the release (declared dynamic) from here.
metadata = {} if int(setuptools.__version__.split('.')[0]) >= 61 else pyproject_metadata()

setup(
    version=RELEASE,
    ext_modules=[Extension(
        'Crawlspan',
        sources=BUILD['CRAWLSPAN_SOURCES'],
        # A module older than any header, the Session layer, its embedder or
        # the build's lists is built again, not installed stale.
        depends=(tree('*.hpp') + tree('*.py') +
                 [os.path.join('cmake', 'Sources.cmake'), 'VERSION']),
        language='c++',
        extra_compile_args=flags,
        include_dirs=codings['include_dirs'],
        library_dirs=codings['library_dirs'],
        libraries=codings['libraries'] + ['stdc++'],
        define_macros=codings['define_macros'] + [('CRAWLSPAN_RELEASE', '"%s"' % RELEASE)],
    )],
    cmdclass={'build_ext': CxxBuildExt},
    # The crawler shipped with the module (its command: pyproject.toml's
    # [project.scripts]).
    packages=['crawlspan_crawl'],
    # Beside the CMake build folders, not in them; setuptools keeps one
    # sub-folder per interpreter there and builds again only what is older
    # than its sources. CRAWLSPAN_SETUPTOOLS_BUILD names another folder: an
    # absolute path lets a pip that builds in a copy of the tree (the pip of
    # 2.7 and 3.6) reuse the tree's folder.
    options={'build': {'build_base': os.environ.get('CRAWLSPAN_SETUPTOOLS_BUILD')
                                     or 'build-setuptools'}},
    **metadata
)
