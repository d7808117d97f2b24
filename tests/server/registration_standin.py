#!/usr/bin/env python3
"""A stand-in for the registration service, for the link tool's end-to-end tests.

Serves HTTPS on one loopback address with the certificate it is given. Every request is
written to the record file as one JSON line (method, path, content type, body) before it is
answered, so a test can read what arrived once the tool has ended. The answer is the given
status code and body, or, with --mode close, the connection is closed without any answer.
Prints "ready" on standard error once it listens, and serves until it is killed.
"""
import argparse
import http.server
import ipaddress
import json
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default="")
    parser.add_argument("--mode", choices=["answer", "close"], default="answer")
    args = parser.parse_args()
    if not ipaddress.ip_address(args.address).is_loopback:
        sys.exit("the stand-in only listens on loopback addresses")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("latin-1")
            with open(args.record, "a", encoding="utf-8") as record:
                record.write(json.dumps({
                    "method": "POST",
                    "path": self.path,
                    "content_type": self.headers.get("Content-Type", ""),
                    "body": body,
                }) + "\n")
            if args.mode == "close":
                self.close_connection = True
                return
            answer = args.body.encode("utf-8")
            self.send_response(args.status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, format, *values):  # noqa: A002 - the base class's name
            sys.stderr.write("standin: " + (format % values) + "\n")

    server = http.server.HTTPServer((args.address, args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stderr.write("ready\n")
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
