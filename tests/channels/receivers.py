#!/usr/bin/python3
"""Servers standing for the alert channels' peers, for the tests: an HTTP(S) receiver (ntfy,
Telegram's API, a webhook) and an SMTP server with STARTTLS and login (aiosmtpd). Each prints
"ready <port>" once it listens, then one JSON line per request or mail it got; it runs until
it is killed. A test CA and a server certificate for "localhost" are made with openssl:

  receivers.py certs DIR
  receivers.py http [--cert CERT --key KEY] [--answer ok|slow:SECONDS|status:CODE|hang]
  receivers.py smtp --cert CERT --key KEY [--user USER --password-file FILE] [--implicit-tls]
"""
import argparse
import asyncio
import base64
import email
import email.policy
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def say(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def make_certs(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "server.ext")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Gradovik test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    print("ready 0", flush=True)


def serve_http(args):
    answer = args.answer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            say({"method": "POST", "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace"), "at": time.time()})
            if answer == "hang":
                time.sleep(3600)
            if answer.startswith("slow:"):
                time.sleep(float(answer[5:]))
            code = int(answer[7:]) if answer.startswith("status:") else 200
            reply = b'{"ok":true}'
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            # A client that hangs up on a kept-alive connection is no fault of the test.
            if not isinstance(sys.exc_info()[1], ConnectionError):
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # Accepted sockets inherit it: the handshake's small writes leave at once.
    server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


def serve_smtp(args):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    password = None
    if args.password_file:
        with open(args.password_file) as f:
            password = f.read().rstrip("\n")

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            message = email.message_from_bytes(envelope.content, policy=email.policy.default)
            say({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                 "subject": str(message["subject"]),
                 "text": message.get_content(),
                 "headers": {k.lower(): str(v) for k, v in message.items()},
                 "tls": server.transport.get_extra_info("ssl_object") is not None,
                 "at": time.time(),
                 "user": session.auth_data if session.authenticated else None})
            return "250 OK"

    def authenticate(server, session, envelope, mechanism, data):
        good = (isinstance(data, LoginPassword) and data.login.decode() == args.user
                and data.password.decode() == password)
        return AuthResult(success=good, auth_data=data.login.decode() if good else None)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    # TLS from the first byte (smtps), or STARTTLS required before anything else.
    tls = {"ssl_context": context} if args.implicit_tls else {"tls_context": context,
                                                               "require_starttls": True}
    # With TLS from the start the server does not know its session is secure: it is.
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                            auth_required=args.user is not None,
                            auth_require_tls=not args.implicit_tls, **tls)
    controller.start()
    print(f"ready {port}", flush=True)
    threading.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["certs", "http", "smtp"])
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--answer", default="ok")
    parser.add_argument("--user")
    parser.add_argument("--password-file")
    parser.add_argument("--implicit-tls", action="store_true")
    args = parser.parse_args()
    if args.what == "certs":
        make_certs(args.folder)
    elif args.what == "http":
        serve_http(args)
    else:
        serve_smtp(args)


if __name__ == "__main__":
    main()
