#!/usr/bin/python3
"""The demo's update feed: serves FOLDER on 127.0.0.1 on a free port, and its packages
(*.zip) slowly enough that the launcher's status window shows the download's progress
for a few seconds; everything else at once.

    demo-feed.py FOLDER [SECONDS]

Prints "Serving HTTP on 127.0.0.1 port N (...)" once it listens, as http.server does. SECONDS (6 unless given) is
how long one package takes, whatever its size.
"""
import functools
import http.server
import os
import shutil
import sys
import time

folder = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 6.0
STEPS = 60


class Handler(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, outputfile):
        if not self.path.split("?")[0].endswith(".zip"):
            shutil.copyfileobj(source, outputfile)
            return
        size = os.fstat(source.fileno()).st_size
        piece = max(1, -(-size // STEPS))
        while chunk := source.read(piece):
            outputfile.write(chunk)
            outputfile.flush()
            time.sleep(seconds / STEPS)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
port = server.server_port
print(f"Serving HTTP on 127.0.0.1 port {port} (http://127.0.0.1:{port}/) ...", flush=True)
server.serve_forever()
