"""An SMTP sink for the mail tests, on 127.0.0.1 only.

Usage: smtp_sink.py RECORD_DIR [reject]

Prints the port it listens on, then accepts every message (or, with "reject", refuses every
recipient) and records each as RECORD_DIR/mail-N.json: the envelope sender, the recipients and
the message text as received (CR LF line ends, dot-stuffing undone).
"""
import json
import os
import socketserver
import sys

RECORD_DIR = sys.argv[1]
REJECT = len(sys.argv) > 2 and sys.argv[2] == "reject"
count = 0


class Handler(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def handle(self):
        global count
        mail_from, rcpt_to = None, []
        self.reply("220 sink ready")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            command = line.decode("utf-8", "replace").rstrip("\r\n")
            verb = command[:4].upper()
            if verb in ("EHLO", "HELO"):
                self.reply("250 sink")
            elif verb == "MAIL":
                mail_from = command.split(":", 1)[1].strip()
                self.reply("250 ok")
            elif verb == "RCPT":
                if REJECT:
                    self.reply("550 no such user here")
                    continue
                rcpt_to.append(command.split(":", 1)[1].strip())
                self.reply("250 ok")
            elif verb == "DATA":
                self.reply("354 go ahead")
                data = b""
                while True:
                    chunk = self.rfile.readline()
                    if not chunk or chunk == b".\r\n":
                        break
                    data += chunk[1:] if chunk.startswith(b"..") else chunk
                count += 1
                record = {"mail_from": mail_from, "rcpt_to": rcpt_to,
                          "data": data.decode("utf-8", "replace")}
                with open(os.path.join(RECORD_DIR, f"mail-{count}.json"), "w") as out:
                    json.dump(record, out)
                mail_from, rcpt_to = None, []
                self.reply("250 queued")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("250 ok")


server = socketserver.TCPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
