#!/usr/bin/env python3
"""The system browser of the tests: records every address it is handed (one a line).

An address of the service's "/auth/link" is answered the way the service would after a
sign-in: the loopback listener named by its "port" gets "/callback" with a token and the
same "state".
"""
import sys
import urllib.parse
import urllib.request


def main():
    log, address = sys.argv[1], sys.argv[2]
    with open(log, "a") as out:
        out.write(address + "\n")
    parts = urllib.parse.urlsplit(address)
    if parts.path == "/auth/link":
        query = dict(urllib.parse.parse_qsl(parts.query))
        callback = "http://127.0.0.1:%s/callback?%s" % (
            query["port"], urllib.parse.urlencode({"token": "e2e-token", "state": query["state"]}))
        with urllib.request.urlopen(callback, timeout=10) as reply:
            with open(log + ".reply", "wb") as page:
                page.write(reply.read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
