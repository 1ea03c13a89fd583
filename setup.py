# Builds the same sources with the same flags as CMakeLists.txt, through
# setuptools: python -m pip install . (see the README for which pip route
# serves which interpreter).
import glob
import os
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, 'src', 'module', 'Crawlspan.pyi')
# Where the stubs go in the lib folder: beside the module, where editors read
# them, and as the stub package that type checkers find in a site folder.
STUB_PLACES = [['Crawlspan.pyi'], ['Crawlspan-stubs', '__init__.pyi']]
# The Session layer goes into the module as its text: the header that
# CMakeLists.txt writes from the template, written the same way here.
SESSION = os.path.join(HERE, 'src', 'module', 'session.py')
SESSION_TEMPLATE = os.path.join(HERE, 'src', 'module', 'session_source.hpp.in')


def write_session_header(folder):
    with open(SESSION, 'rb') as f:
        source = f.read()
    if b')crawlspan_py"' in source:
        raise SystemExit('src/module/session.py holds the raw string\'s delimiter')
    with open(SESSION_TEMPLATE, 'rb') as f:
        header = f.read().replace(b'@CRAWLSPAN_SESSION_SOURCE@', source)
    path = os.path.join(folder, 'session_source.hpp')
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(path, 'wb') as f:
        f.write(header)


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


# The libraries of the content codings, as CMakeLists.txt finds them (apt:
# zlib1g-dev, libbrotli-dev, libzstd-dev): (pkg-config name, header, library,
# the define that tells the module it has it; zlib has none, it is needed).
CODECS = [('zlib', 'zlib.h', 'z', None),
          ('libbrotlidec', os.path.join('brotli', 'decode.h'), 'brotlidec',
           'CRAWLSPAN_HAVE_BROTLI'),
          ('libzstd', 'zstd.h', 'zstd', 'CRAWLSPAN_HAVE_ZSTD')]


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
    """The Extension arguments that link the codings' libraries: each
    through pkg-config, else by its plain name when its header is there."""
    found = {'include_dirs': [], 'library_dirs': [], 'libraries': [], 'define_macros': []}
    for package, header, library, define in CODECS:
        flags = pkg_config(package)
        if flags is None and any(os.path.isfile(os.path.join(d, header))
                                 for d in header_dirs()):
            flags = ([], [], [library])
        if flags is None and define is None:
            raise SystemExit('%s is missing (on Debian: apt-get install zlib1g-dev)' % header)
        if define:
            found['define_macros'].append((define, '1' if flags else '0'))
        for key, values in zip(('include_dirs', 'library_dirs', 'libraries'), flags or ()):
            found[key] += [v for v in values if v not in found[key]]
    return found


sources = tree('*.cpp')
flags = ['-std=c++17', '-fvisibility=hidden', '-fvisibility-inlines-hidden',
         '-Wall', '-Wextra', '-fno-strict-aliasing', '-fwrapv']
if sys.version_info[0] == 2:
    flags.append('-Wno-register')   # 2.7's headers declare locals `register`
codings = content_codings()

setup(
    name='Crawlspan',
    version='1.2.0',
    license='MIT',
    description='A browser-like HTTP client class over the interpreter\'s own HTTP machinery',
    ext_modules=[Extension(
        'Crawlspan',
        sources=sources,
        # A module older than any header, the Session layer or its template
        # is built again, not installed stale.
        depends=tree('*.hpp') + tree('*.py') + tree('*.hpp.in'),
        language='c++',
        extra_compile_args=flags,
        include_dirs=codings['include_dirs'],
        library_dirs=codings['library_dirs'],
        libraries=codings['libraries'] + ['stdc++'],
        define_macros=codings['define_macros'],
    )],
    cmdclass={'build_ext': CxxBuildExt},
    # Beside the CMake build folders, not in them; setuptools keeps one
    # sub-folder per interpreter there and builds again only what is older
    # than its sources. CRAWLSPAN_SETUPTOOLS_BUILD names another folder: an
    # absolute path lets a pip that builds in a copy of the tree (the pip of
    # 2.7 and 3.6) reuse the tree's folder.
    options={'build': {'build_base': os.environ.get('CRAWLSPAN_SETUPTOOLS_BUILD')
                                     or 'build-setuptools'}},
)
