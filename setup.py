# Builds the same sources with the same flags as CMakeLists.txt, through
# setuptools: python -m pip install . (see the README for which pip route
# serves which interpreter).
import glob
import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, 'src', 'module', 'Crawlspan.pyi')
# Where the stubs go in the lib folder: beside the module, where editors read
# them, and as the stub package that type checkers find in a site folder.
STUB_PLACES = [['Crawlspan.pyi'], ['Crawlspan-stubs', '__init__.pyi']]


class CxxBuildExt(build_ext):
    """C++17, with the interpreter's C-only warning flags left out; the type
    stubs go into the build's lib folder with the module, so that every
    install of the module installs them too."""

    def build_extensions(self):
        self.compiler.compiler_so = [f for f in self.compiler.compiler_so
                                     if f != '-Wstrict-prototypes']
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


sources = tree('*.cpp')
flags = ['-std=c++17', '-fvisibility=hidden', '-fvisibility-inlines-hidden',
         '-Wall', '-Wextra', '-fno-strict-aliasing', '-fwrapv']
if sys.version_info[0] == 2:
    flags.append('-Wno-register')   # 2.7's headers declare locals `register`

setup(
    name='Crawlspan',
    version='1.1.0',
    license='MIT',
    description='A browser-like HTTP client class over the interpreter\'s own HTTP machinery',
    ext_modules=[Extension(
        'Crawlspan',
        sources=sources,
        # A module older than any header is built again, not installed stale.
        depends=tree('*.hpp'),
        language='c++',
        extra_compile_args=flags,
        libraries=['stdc++'],
    )],
    cmdclass={'build_ext': CxxBuildExt},
    # The crawler shipped with the module, and its command.
    packages=['crawlspan_crawl'],
    entry_points={'console_scripts': ['crawlspan-crawl = crawlspan_crawl.cli:main']},
    # Beside the CMake build folders, not in them; setuptools keeps one
    # sub-folder per interpreter there and builds again only what is older
    # than its sources. CRAWLSPAN_SETUPTOOLS_BUILD names another folder: an
    # absolute path lets a pip that builds in a copy of the tree (the pip of
    # 2.7 and 3.6) reuse the tree's folder.
    options={'build': {'build_base': os.environ.get('CRAWLSPAN_SETUPTOOLS_BUILD')
                                     or 'build-setuptools'}},
)
