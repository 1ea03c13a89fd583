# The types of the module on Python 3, for editors and type checkers. Every
# method of the class is one row of the method table in init.cpp: the same
# methods here, with the same parameter names and defaults (the suite holds
# the two side by side); the Session layer's classes are those of session.py.
# Installed beside the module by every install route.
import datetime as _datetime
import http.client as _http_client
import http.cookiejar as _cookiejar
import os as os
import re as re
import socket as socket
import string as string
import sys as sys
import time as time
import urllib.parse as _urllib_parse
import urllib.request as _urllib_request
from types import TracebackType
from typing import (IO, Any, Callable, ClassVar, Dict, Iterable, Iterator, List, Optional, Tuple,
                    Type,
                    TypeVar, Union, overload)

if sys.version_info >= (3, 8):
    from typing import Literal
else:
    from typing_extensions import Literal

# The interpreter's modules, bound at import under their Python 2.7 names
# and looked up at every use.
cookielib = _cookiejar
urllib2 = _urllib_request
urllib = _urllib_parse
httplib = _http_client

__version__: str
BRIMBLE_MODULE_VERSION: str
# The default User-Agent, read at every construction.
CRAWLSPAN_DEFAULT_HEADER: str
# The content codings the build decodes, in the order an Accept-Encoding
# names them: ("gzip", "deflate", "br", "zstd") with both libraries.
DECODERS: Tuple[str, ...]

# What GetWrapper and PostWrapper answer: the page as bytes, the str "Error"
# when its body could not be read or decoded, the int 0 when every attempt
# failed (or none was made).
_Page = Union[bytes, str, int]

# The browsers of SetBrowserProfile, and their platforms (Safari: "mac").
_Browser = Literal["chrome", "edge", "firefox", "safari"]
_Platform = Literal["windows", "mac", "linux"]

# What PostWrapper takes: a dict (form-encoded), or a body sent as it is.
_PostData = Union[Dict[Any, Any], str, bytes, bytearray, memoryview, IO[bytes],
                  Iterable[bytes], None]

# A certificate's path, as the host's ssl takes it.
_CertPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


_C = TypeVar("_C", bound="CrawlSpan")


class CrawlSpan:
    # Shared by every client: "" at import, then the previous final URL (or
    # 0 before a client's first page) of the last call made with the
    # default referer.
    currentPage: ClassVar[Union[str, int]]

    # Debug mode is on while wDebug == True.
    wDebug: Any
    NumOfAttempts: int
    HeaderData: Dict[str, Any]
    # "" until the first response, then the host's response object.
    HTTPresp: Any
    opener: _urllib_request.OpenerDirector
    # The cookie processor; its jar is cookiejar.cookiejar.
    cookiejar: _urllib_request.HTTPCookieProcessor
    proxy_support: Optional[_urllib_request.ProxyHandler]
    UseProxy: bool

    def __init__(self) -> None: ...
    def SetProxy(self, host: str, port: str) -> None: ...
    def RemoveProxy(self) -> None: ...
    # referer: "" sends the previous page, None none, any other text as given.
    def GetWrapper(self, url: str, referer: Optional[str] = "") -> _Page: ...
    def PostWrapper(self, url: str, data: _PostData, referer: Optional[str] = "") -> _Page: ...
    def LogSource(self, src: Union[str, bytes, bytearray, memoryview]) -> bool: ...
    def GzipDeflate(self, inputdata: bytes) -> bytes: ...
    # The value; None when the last response lacks the header; 0 when the
    # lookup failed. AttributeError before the first response.
    def GetResponseHeader(self, headername: str) -> Union[str, None, int]: ...
    def SetTimeout(self, numAttempts: int, numSeconds: float) -> bool: ...
    # The final URL of the last response; 0 before the first one.
    def GetCurrPage(self) -> Union[str, int]: ...
    def SetHeader(self, headername: str, data: Any) -> None: ...
    def RestoreUserAgent(self) -> None: ...
    def SetBrowserHeader(self, browser_id: str) -> bool: ...
    def ImportCookies(self, cookie_jar: Optional[_cookiejar.CookieJar]) -> None: ...
    # platform: None for the browser's most common.
    def SetBrowserProfile(self, name: _Browser, platform: Optional[_Platform] = None) -> bool: ...
    def SetKeepAlive(self, on: bool) -> bool: ...
    # The record of the last GetWrapper or PostWrapper call.
    def GetStatus(self) -> Optional[int]: ...
    def GetError(self) -> Optional[BaseException]: ...
    def GetAttempts(self) -> int: ...
    def SetRetryPolicy(self, statuses: Optional[Iterable[int]] = None, backoff: float = 0,
                       retry_after: float = 0) -> bool: ...
    # n: the most hops (0: none), None for the host's own limit of 10.
    def SetMaxRedirects(self, n: Optional[int]) -> bool: ...
    # Seconds above 0, or None: no bound of its own.
    def SetRequestTimeout(self, connect: Optional[float] = None, read: Optional[float] = None,
                          total: Optional[float] = None) -> bool: ...
    # n: the most bytes of a body, None for no cap.
    def SetMaxBytes(self, n: Optional[int]) -> bool: ...
    # The bytes written to path, or 0; progress(bytes_so_far, total_or_None).
    def GetToFile(self, url: str, path: Union[str, bytes], referer: Optional[str] = "",
                  progress: Optional[Callable[[int, Optional[int]], object]] = None) -> int: ...
    # The (status, url) of each redirect the last call followed.
    def GetRedirects(self) -> List[Tuple[int, str]]: ...
    # Closes the kept connections; the client stays usable.
    def close(self) -> None: ...
    def __enter__(self: _C) -> _C: ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc_value: Optional[BaseException], traceback: Optional[TracebackType]) -> None: ...
    def __repr__(self) -> str: ...
    # A urllib handler (an instance, or a class) in every chain from now on.
    def AddHandler(self, handler: Union[_urllib_request.BaseHandler,
                                        Type[_urllib_request.BaseHandler]]) -> bool: ...
    # No arguments: the default store the process's clients share.
    def SetCertificates(self, cafile: Optional[_CertPath] = None,
                        capath: Optional[_CertPath] = None,
                        certfile: Optional[_CertPath] = None,
                        keyfile: Optional[_CertPath] = None, verify: bool = True) -> bool: ...


# The Session layer (session.py, embedded in the module, run at import).

_T = TypeVar("_T")


class FetchError(Exception):
    # The address asked for, the status of the last answer (None when none
    # came), the exception behind the failure, the requests sent.
    url: Any
    status: Optional[int]
    error: Optional[BaseException]
    attempts: int

    def __init__(self, message: str, url: Any = None, status: Optional[int] = None,
                 error: Optional[BaseException] = None, attempts: int = 0) -> None: ...


# Every header of a response, read-only, the names in any letter case.
class _Headers:
    def __init__(self, items: Iterable[Tuple[str, str]]) -> None: ...
    def get_all(self, name: str) -> List[str]: ...
    @overload
    def get(self, name: str) -> Optional[str]: ...
    @overload
    def get(self, name: str, default: _T) -> Union[str, _T]: ...
    def __getitem__(self, name: str) -> str: ...
    def __contains__(self, name: str) -> bool: ...
    def keys(self) -> List[str]: ...
    # Every (name, value) pair, repeated names included, in the order received.
    def items(self) -> List[Tuple[str, str]]: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...


class Response:
    status: int
    url: str
    headers: _Headers
    content: bytes
    redirects: List[Tuple[int, str]]
    elapsed: _datetime.timedelta
    attempts: int

    def __init__(self, status: int, url: str, headers: Iterable[Tuple[str, str]],
                 content: bytes, redirects: Iterable[Tuple[int, str]] = ...,
                 elapsed: _datetime.timedelta = ..., attempts: int = 1) -> None: ...
    # From the Content-Type header, a byte-order mark or a <meta> tag; "utf-8".
    @property
    def encoding(self) -> str: ...
    @property
    def text(self) -> str: ...


class Session:
    client: CrawlSpan

    # profile: a browser name or (name, platform); retry: the attempts, or a
    # dict of "attempts" and SetRetryPolicy's keywords; timeout: seconds for
    # connect and read, a (connect, read) pair, or a dict of connect, read
    # and total.
    def __init__(self, profile: Union[str, Tuple[str, Optional[str]], None] = None,
                 keep_alive: bool = True, retry: Union[int, Dict[str, Any], None] = None,
                 timeout: Union[float, Tuple[Optional[float], Optional[float]],
                                Dict[str, Optional[float]], None] = None,
                 max_bytes: Optional[int] = None,
                 max_redirects: Optional[int] = None) -> None: ...
    # referer: "" sends the previous page, None none, any other text as given.
    def get(self, url: str, referer: Optional[str] = "") -> Response: ...
    def post(self, url: str, data: _PostData, referer: Optional[str] = "") -> Response: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Session": ...
    def __exit__(self, *exc_info: object) -> None: ...
