"""Whether the program began an upload after its sign-out, decided by the order of its own log
lines and the ingest's count, never by when the ingest happened to print.

The uploader writes "[RemoteLog] sending N line(s)" just before each request leaves, after it
checked that the batch's person is still signed in; the shell writes "[Auth] signed out" once the
session is gone and the requests of that signed-in stretch are cancelled. One queue writes the
log in the order the lines were made, so

  - a request whose "sending" line comes after the sign-out line was begun after the sign-out:
    it carries a cancelled stretch and must never reach the ingest. The ingest takes requests in
    the order they were begun, so what it took must be, in order, a selection of the requests
    begun before the sign-out line (one in flight at the click may be cancelled, or may finish
    after it: both are right);
  - once the uploader's turn has found nobody signed in ("[RemoteLog] nobody is signed in"), it
    begins nothing at all until someone signs in.
"""

import re

SENDING = re.compile(r"\[RemoteLog\] sending (\d+) line\(s\)$")
SIGNED_OUT = re.compile(r"\[Auth\] signed out$")
NOBODY_SIGNED_IN = "[RemoteLog] nobody is signed in"


def begun_around_sign_out(log_text):
    """(lines of each request begun before the sign-out line, those begun after it up to the
    uploader's first turn that found nobody signed in, those begun after that turn); None when
    the log has no sign-out line."""
    before, after, after_nobody = [], [], []
    part = None
    for line in log_text.splitlines():
        if part is None and SIGNED_OUT.search(line):
            part = after
            continue
        if part is after and NOBODY_SIGNED_IN in line:
            part = after_nobody
            continue
        m = SENDING.search(line)
        if m:
            (before if part is None else part).append(int(m.group(1)))
    return None if part is None else (before, after, after_nobody)


def is_selection(taken, begun):
    """Whether `taken` is `begun` with some of its items left out, the order kept."""
    remaining = iter(begun)
    return all(any(t == b for b in remaining) for t in taken)


def fault_after_sign_out(log_text, ingest_lines):
    """Why the uploads break the sign-out, or None. `ingest_lines`: the line counts of the
    upload requests the ingest took, in the order it took them."""
    found = begun_around_sign_out(log_text)
    if found is None:
        return "the program wrote no sign-out line (\"[Auth] signed out\")"
    before, after, after_nobody = found
    if after_nobody:
        return ("the uploader began requests after its turn that found nobody signed in: %s" %
                after_nobody)
    if not is_selection(ingest_lines, before):
        return ("the ingest took requests of %s line(s), but the program began only %s before "
                "its sign-out line (and %s after it): a request begun after the sign-out went "
                "out" % (ingest_lines, before, after))
    return None
