#!/bin/sh
# Makes the br and zstd bodies that the fixture routes serve
# (tests/support/bodies.py), with Debian's command-line tools: Python 2.7 and
# most 3.x have no compressor for either coding. Run once; the files are
# kept in the tree. Needs: apt-get install brotli zstd gzip.
#   page.br     the text as one brotli stream
#   page.zst    the text as two zstd frames, one after the other
#   page.gz.br  the text gzipped, then as brotli: Content-Encoding "gzip, br"
# The text is the suite's GZIP_TEXT.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 -c '
import sys
sys.path.insert(0, "..")
from support.bodies import GZIP_TEXT
out = getattr(sys.stdout, "buffer", sys.stdout)
out.write(GZIP_TEXT)
' >"$work/text"
half=$(( $(wc -c <"$work/text") / 2 ))
head -c "$half" "$work/text" >"$work/first"
tail -c +"$((half + 1))" "$work/text" >"$work/second"

brotli -q 11 -c "$work/text" >page.br
zstd -q -19 -c "$work/first" >page.zst
zstd -q -19 -c "$work/second" >>page.zst
gzip -9 -n -c "$work/text" | brotli -q 11 -c >page.gz.br

# Each file decodes to the text again.
brotli -d -c page.br | cmp - "$work/text"
zstd -q -d -c page.zst | cmp - "$work/text"
brotli -d -c page.gz.br | gzip -d -c | cmp - "$work/text"
ls -l page.br page.zst page.gz.br
