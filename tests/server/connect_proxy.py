#!/usr/bin/env python3
"""A minimal HTTP proxy for the link tool's end-to-end tests: it answers CONNECT only.

Listens on one loopback address, writes each CONNECT target ("host:port") as a line to the
record file, opens the tunnel and copies bytes both ways until either side closes. The tunnel's
target must resolve to a loopback address, so nothing leaves the machine. Prints "ready" on
standard error once it listens, and serves until it is killed.
"""
import argparse
import ipaddress
import select
import socket
import socketserver
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    if not ipaddress.ip_address(args.address).is_loopback:
        sys.exit("the proxy only listens on loopback addresses")

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            request = self.rfile.readline().decode("latin-1").split()
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            if len(request) != 3 or request[0] != "CONNECT":
                self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            with open(args.record, "a", encoding="utf-8") as record:
                record.write(request[1] + "\n")
            host, port = request[1].rsplit(":", 1)
            address = socket.gethostbyname(host)
            if not ipaddress.ip_address(address).is_loopback:
                self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection((address, int(port)), timeout=30)
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            sockets = [self.connection, upstream]
            while True:
                readable, _, _ = select.select(sockets, [], [], 60)
                if not readable:
                    break
                for source in readable:
                    data = source.recv(65536)
                    if not data:
                        upstream.close()
                        return
                    (upstream if source is self.connection else self.connection).sendall(data)

    socketserver.ThreadingTCPServer.daemon_threads = True
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    server = socketserver.ThreadingTCPServer((args.address, args.port), Handler)
    sys.stderr.write("ready\n")
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
