# Builds the same sources as CMakeLists.txt: pip2 install .
import glob
import os
from distutils.command.build_ext import build_ext
from distutils.core import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))


class CxxBuildExt(build_ext):
    """C++17, with the interpreter's C-only warning flags left out."""

    def build_extensions(self):
        self.compiler.compiler_so = [f for f in self.compiler.compiler_so
                                     if f != '-Wstrict-prototypes']
        build_ext.build_extensions(self)


sources = sorted(os.path.relpath(p, HERE)
                 for p in glob.glob(os.path.join(HERE, 'src', '*', '*.cpp')))

setup(
    name='Crawlspan',
    version='1.0.4',
    description='A browser-like HTTP client class over urllib2 and cookielib',
    ext_modules=[Extension(
        'Crawlspan',
        sources=sources,
        language='c++',
        extra_compile_args=['-std=c++17', '-fvisibility=hidden', '-fno-strict-aliasing',
                            '-fwrapv'],
        libraries=['stdc++'],
    )],
    cmdclass={'build_ext': CxxBuildExt},
)
