"""An HTTP server for the upload tests, on 127.0.0.1 only.

Usage: http_server.py RECORD_DIR REPLY...

Prints the port it listens on, then answers POST requests with the scripted replies in turn (the
last one repeats):
  status:CODE[:BODY]   that status and body
  json:TEXT            status 200 with TEXT as an application/json body
  redirect:URL         status 302 pointing to URL
  hang                 no reply at all
  endless:CODE         that status, then a body without end (no length: it ends with the connection)
  chunked:CODE         that status, then a chunked body without end
  drip:CODE:SECONDS    that status and a 1000-byte length, then one body byte every SECONDS
  huge:CODE:BYTES      that status and a body of BYTES bytes
  gzip:CODE:BYTES      that status and a gzip-encoded body that unpacks to BYTES bytes
  lying:CODE:CLAIMED:BYTES  that status, a length of CLAIMED, BYTES bytes of body, then the end
  headers:CODE         that status, then header lines without end
Each request is recorded as RECORD_DIR/request-N.json (method, path, headers, parts); the data of
part M goes to RECORD_DIR/request-N-part-M.bin.
"""
import gzip
import http.server
import json
import os
import re
import sys
import time

RECORD_DIR = sys.argv[1]
REPLIES = sys.argv[2:]
count = 0


def split_parts(content_type, body):
    match = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not match:
        return []
    delimiter = b"--" + match.group(1).encode()
    parts = []
    for segment in body.split(delimiter)[1:]:
        if segment.startswith(b"--"):
            break
        head, _, data = segment[2:].partition(b"\r\n\r\n")
        headers = {}
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        parts.append({
            "name": name.group(1) if name else None,
            "filename": filename.group(1) if filename else None,
            "headers": headers,
            "data": data[:-2],
        })
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        global count
        count += 1
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        parts = split_parts(self.headers.get("Content-Type"), body)
        record = {
            "method": "POST",
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "parts": [],
        }
        for index, part in enumerate(parts, 1):
            data_file = os.path.join(RECORD_DIR, f"request-{count}-part-{index}.bin")
            with open(data_file, "wb") as out:
                out.write(part["data"])
            record["parts"].append({
                "name": part["name"],
                "filename": part["filename"],
                "headers": part["headers"],
                "data_file": data_file,
            })
        with open(os.path.join(RECORD_DIR, f"request-{count}.json"), "w") as out:
            json.dump(record, out)

        reply = REPLIES[min(count, len(REPLIES)) - 1]
        kind, _, rest = reply.partition(":")
        if kind == "hang":
            time.sleep(3600)
            return
        if kind == "status":
            code, _, text = rest.partition(":")
            self.send(int(code), text.encode(), "text/plain")
        elif kind == "json":
            self.send(200, rest.encode(), "application/json")
        elif kind in ("endless", "chunked"):
            self.send_response(int(rest))
            if kind == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"x" * 65536
            try:
                while True:
                    if kind == "chunked":
                        self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
                    else:
                        self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
        elif kind == "drip":
            code, _, pause = rest.partition(":")
            self.send_response(int(code))
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(float(pause))
            except OSError:
                pass
        elif kind == "huge":
            # Written a block at a time: the first bytes go out at once, however large the body.
            code, _, size = rest.partition(":")
            self.send_response(int(code))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", size)
            self.end_headers()
            left = int(size)
            try:
                while left > 0:
                    block = min(left, 65536)
                    self.wfile.write(b"e" * block)
                    left -= block
            except OSError:
                pass
            self.close_connection = True
        elif kind == "gzip":
            code, _, size = rest.partition(":")
            body = gzip.compress(b"z" * int(size))
            self.send_response(int(code))
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif kind == "headers":
            try:
                self.wfile.write(b"HTTP/1.1 %d Filler\r\n" % int(rest))
                while True:
                    self.wfile.write(b"X-Filler: " + b"f" * 1000 + b"\r\n")
            except OSError:
                pass
            self.close_connection = True
        elif kind == "lying":
            code, claimed, size = rest.split(":")
            self.send_response(int(code))
            self.send_header("Content-Length", claimed)
            self.end_headers()
            self.wfile.write(b"l" * int(size))
            self.close_connection = True
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", rest)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def send(self, code, body, content_type):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
