#!/usr/bin/python3
"""A real SMTP server on 127.0.0.1 for the mail tests (python3-aiosmtpd).

Prints "PORT <n>" once listening; writes one JSON line per accepted mail
(envelope, options and the raw DATA bytes in hex) to the file given with
--out. Options: --tls CERT KEY (offers STARTTLS), --auth USER PASS (AUTH
PLAIN, LOGIN and CRAM-MD5, allowed without TLS so that the client's own
rules are tested), --size N (announces SIZE), --smtputf8. A line "close" on
standard input ends every open session the way the server's idle time-out
does.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import socket
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, out, user, password):
        self.out = out
        self.user = user
        self.password = password

    async def handle_DATA(self, server, session, envelope):
        rec = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "data": envelope.original_content.hex(),
            "auth": session.authenticated,
            "tls": session.ssl is not None,
            "client_port": session.peer[1],
        }
        with open(self.out, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 2.0.0 Ok: queued as AIO42"

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<1896.697170952@127.0.0.1>"
        response = await server.challenge_auth(challenge, encode_to_b64=True)
        if response is None or response is MISSING:
            return AuthResult(success=False, handled=False)
        if isinstance(response, bytes):
            response = response.decode()
        user, _, digest = response.rpartition(" ")
        want = hmac.new(self.password.encode(), challenge, hashlib.md5).hexdigest()
        ok = user == self.user and hmac.compare_digest(digest, want)
        return AuthResult(success=ok, handled=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--auth", nargs=2)
    ap.add_argument("--size", type=int, default=0)
    ap.add_argument("--smtputf8", action="store_true")
    a = ap.parse_args()
    user, password = a.auth if a.auth else ("", "")
    handler = Handler(a.out, user, password)

    def authenticator(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            ok = auth_data.login.decode() == user and auth_data.password.decode() == password
            return AuthResult(success=ok)
        return AuthResult(success=False)

    tls = None
    if a.tls:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.tls[0], a.tls[1])

    sessions = []

    def factory():
        kw = dict(hostname="localhost", enable_SMTPUTF8=a.smtputf8,
                  data_size_limit=a.size if a.size else None)
        if tls:
            kw.update(tls_context=tls, require_starttls=False)
        if a.auth:
            kw.update(authenticator=authenticator, auth_require_tls=False,
                      auth_exclude_mechanism=[])
        session = SMTP(handler, **kw)
        sessions.append(session)
        return session

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    server = loop.run_until_complete(loop.create_server(factory, sock=sock))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    # Ends when the test closes standard input.
    reader_done = loop.create_future()

    class Stdin(asyncio.Protocol):
        def data_received(self, data):
            if b"close" in data:
                # What the server's idle time-out does: the transport
                # closes (over TLS with its close_notify first).
                for session in sessions:
                    if session.transport is not None:
                        session.transport.close()

        def connection_lost(self, exc):
            reader_done.set_result(True)

    loop.run_until_complete(loop.connect_read_pipe(Stdin, os.fdopen(os.dup(0))))
    loop.run_until_complete(reader_done)
    server.close()


if __name__ == "__main__":
    main()
