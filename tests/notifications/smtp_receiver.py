"""A real SMTP server for the notification tests (Debian's python3-aiosmtpd).

    smtp_receiver.py --mode starttls|implicit --cert CERT --key KEY --user USER
                     --password-file FILE --out DIR [--fail-file FILE]

Listens on 127.0.0.1, on a port of its own, and prints "PORT <n>" once it answers. TLS comes
from the given certificate (STARTTLS demanded before anything else, or TLS from the first
byte); AUTH PLAIN/LOGIN must name the user and password, over TLS only. Each mail accepted is
written whole to DIR as <n>.eml (written under another name, then renamed). While FAIL-FILE
exists, every mail is refused with a 451. Runs until killed.
"""
import argparse
import os
import ssl
import socket
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["starttls", "implicit"], required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--fail-file", default="")
    args = parser.parse_args()
    with open(args.password_file, encoding="utf-8") as f:
        password = f.read()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.user
              and auth_data.password.decode() == password)
        # Not "handled": the server itself answers 535 to a refused login.
        return AuthResult(success=ok, handled=False)

    class Handler:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            if args.fail_file and os.path.exists(args.fail_file):
                return "451 Requested action aborted: try again later"
            Handler.count += 1
            temp = os.path.join(args.out, f".{Handler.count}.tmp")
            with open(temp, "wb") as f:
                f.write(b"X-Envelope-From: " + envelope.mail_from.encode() + b"\r\n")
                f.write(b"X-Envelope-To: " + ",".join(envelope.rcpt_tos).encode() + b"\r\n")
                f.write(envelope.original_content)
            os.rename(temp, os.path.join(args.out, f"{Handler.count}.eml"))
            return "250 OK"

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    parameters = dict(authenticator=authenticator, auth_require_tls=True)
    if args.mode == "starttls":
        controller = Controller(Handler(), hostname="127.0.0.1", port=port,
                                tls_context=context, require_starttls=True, **parameters)
    else:
        controller = Controller(Handler(), hostname="127.0.0.1", port=port,
                                ssl_context=context, **parameters)
    controller.start()
    print(f"PORT {port}", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
