"""The output folder: opened once, everything in it reached through it,
never through a symbolic link."""

import errno
import os
import re
import stat
import sys

from .compat import PY3
from .errors import CrawlError


O_CLOEXEC = getattr(os, 'O_CLOEXEC', 0o2000000)


SCANDIR_FD = sys.version_info >= (3, 7)    # os.scandir() of a descriptor


class SafeDir(object):
    """A folder of this user that nobody else may write to, open as a
    descriptor: files in it are made and renamed relative to it, never
    through a symbolic link, so a link planted in it (or the folder swapped
    for another) cannot send a write elsewhere."""

    DIR_FD = PY3 and os.open in getattr(os, 'supports_dir_fd', ())

    def __init__(self, fd, path):
        self.fd = fd
        self.path = path
        self.made = 0

    @classmethod
    def open(cls, path, create=False, parent=None, identity=None):
        """The folder `path` (under `parent`, a SafeDir, when given), made
        0700 when `create` and missing.  `identity` (st_dev, st_ino): it must
        be that folder."""
        shown = path if parent is None else os.path.join(parent.path, path)
        if create:
            try:
                if parent is None:
                    up = os.path.dirname(os.path.abspath(path))
                    if not os.path.isdir(up):
                        os.makedirs(up)
                    os.mkdir(path, 0o700)
                else:
                    parent._mkdir(path)
            except OSError as exc:
                if exc.errno != errno.EEXIST:
                    raise CrawlError('cannot make %s: %s' % (shown,
                                                             exc.strerror))
        flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | O_CLOEXEC
        try:
            fd = os.open(path, flags) if parent is None else \
                parent._open(path, flags)
        except OSError as exc:
            if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                what = 'a symbolic link' if exc.errno == errno.ELOOP or \
                    os.path.islink(shown) else 'not a folder'
                raise CrawlError('%s is %s' % (shown, what))
            raise CrawlError('cannot open %s: %s' % (shown, exc.strerror))
        st = os.fstat(fd)
        problem = None
        if st.st_uid != os.geteuid():
            problem = 'belongs to another user'
        elif st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            problem = 'is writable by group or others'
        elif identity is not None and (st.st_dev, st.st_ino) != identity:
            problem = 'is no longer the folder the crawl opened'
        if problem:
            os.close(fd)
            raise CrawlError('%s %s: the crawl writes only into a folder of '
                             'its own' % (shown, problem))
        return cls(fd, shown)

    def identity(self):
        st = os.fstat(self.fd)
        return (st.st_dev, st.st_ino)

    def _at(self, name):
        return '/proc/self/fd/%d/%s' % (self.fd, name)

    def _open(self, name, flags, mode=0o600):
        if self.DIR_FD:
            return os.open(name, flags, mode, dir_fd=self.fd)
        return os.open(self._at(name), flags, mode)

    def _mkdir(self, name):
        if self.DIR_FD:
            os.mkdir(name, 0o700, dir_fd=self.fd)
        else:
            os.mkdir(self._at(name), 0o700)

    def _rename(self, old, new):
        if self.DIR_FD:
            os.rename(old, new, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        else:
            os.rename(self._at(old), self._at(new))

    def unlink(self, name):
        if self.DIR_FD:
            os.unlink(name, dir_fd=self.fd)
        else:
            os.unlink(self._at(name))

    def lexists(self, name):
        try:
            if self.DIR_FD:
                os.stat(name, dir_fd=self.fd, follow_symlinks=False)
            else:
                os.lstat(self._at(name))
            return True
        except OSError:
            return False

    def is_file(self, name):
        """Whether `name` is a regular file of the folder (not a link)."""
        try:
            if self.DIR_FD:
                st = os.stat(name, dir_fd=self.fd, follow_symlinks=False)
            else:
                st = os.lstat(self._at(name))
        except OSError:
            return False
        return stat.S_ISREG(st.st_mode)

    def through(self, name):
        """A path of `name` through the open folder, for what opens files
        by path (SQLite): the folder swapped for another meanwhile is not
        followed."""
        return self._at(name)

    def listdir(self):
        return os.listdir(self.fd if self.DIR_FD else self._at(''))

    def open_file(self, name, create=False):
        """A regular file of the folder for reading and appending (made 0600
        with `create`), never through a link."""
        flags = os.O_RDWR | os.O_APPEND | os.O_NOFOLLOW | O_CLOEXEC
        if create:
            flags |= os.O_CREAT | os.O_EXCL
        try:
            fd = self._open(name, flags)
        except OSError as exc:
            raise CrawlError('cannot open %s: %s' % (
                os.path.join(self.path, name),
                'a symbolic link' if exc.errno == errno.ELOOP
                else exc.strerror))
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise CrawlError('%s is not a regular file'
                             % os.path.join(self.path, name))
        return fd

    def read_whole(self, name):
        """The bytes of the regular file `name` of the folder, or None when
        there is none; never through a link."""
        try:
            fd = self._open(name, os.O_RDONLY | os.O_NOFOLLOW | O_CLOEXEC)
        except OSError as exc:
            if exc.errno == errno.ENOENT:
                return None
            raise CrawlError('cannot open %s: %s' % (
                os.path.join(self.path, name),
                'a symbolic link' if exc.errno == errno.ELOOP
                else exc.strerror))
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise CrawlError('%s is not a regular file'
                                 % os.path.join(self.path, name))
            chunks = []
            while True:
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    return b''.join(chunks)
                chunks.append(chunk)
        finally:
            os.close(fd)

    TEMP = re.compile(r'^\.crawl-\d+-\d+\.tmp$')

    def write_whole(self, name, data):
        """`data` as the file `name`: written whole into a new file beside
        it, which then replaces whatever had that name."""
        while True:
            self.made += 1
            temp = '.crawl-%d-%d.tmp' % (os.getpid(), self.made)
            try:
                fd = self._open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL |
                                os.O_NOFOLLOW | O_CLOEXEC)
                break
            except OSError as exc:
                if exc.errno != errno.EEXIST:
                    raise
        try:
            write_all(fd, data)
        except BaseException:
            os.close(fd)
            self.unlink(temp)
            raise
        os.close(fd)
        self._rename(temp, name)

    def names(self):
        """The names in the folder, one by one (from 3.7 read as they come:
        a folder of a million pages costs no list of them)."""
        if SCANDIR_FD and self.DIR_FD:
            with os.scandir(self.fd) as entries:
                for entry in entries:
                    yield entry.name
        else:
            for name in self.listdir():
                yield name

    def sweep(self):
        """Removes the new files that a killed writer left behind."""
        for name in self.names():
            if self.TEMP.match(name):
                try:
                    self.unlink(name)
                except OSError:
                    pass

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def write_all(fd, data):
    view = memoryview(data)
    while len(view):
        view = view[os.write(fd, view):]
