"""The glasses' Wi-Fi side for the end-to-end test: answers the page's poll and takes
the firmware upload, checking the multipart request byte for byte.

Runs only inside the test's private network namespace, on the address given."""
import re
import socket
import sys
import threading
import time

HOST, PORT, FIRMWARE, REPORT = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
firmware = open(FIRMWARE, "rb").read()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def check_upload(head, body):
    lines = head.split("\r\n")
    m = re.fullmatch(r"multipart/form-data; boundary=(----WebKitFormBoundary[A-Za-z0-9]{16})",
                     lines[3].removeprefix("Content-Type: ")) if len(lines) == 5 else None
    if not m:
        return f"bad head: {head!r}"
    boundary = m.group(1)
    expected_head = [
        "POST /update HTTP/1.1",
        f"Host: {HOST}",
        f"Content-Length: {len(firmware) + 200}",
        f"Content-Type: multipart/form-data; boundary={boundary}",
        "Connection: close",
    ]
    if lines != expected_head:
        return f"bad head: {head!r}"
    expected_body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"firmware.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n").encode() + firmware + \
                    f"\r\n--{boundary}--\r\n".encode()
    if body != expected_body:
        return f"bad body: {len(body)} bytes, expected {len(expected_body)}"
    return "upload ok"


def serve(conn):
    with conn:
        head, rest = read_head(conn)
        if head is None:
            return
        if head.startswith("POST "):
            length = int(re.search(r"\r\nContent-Length: (\d+)", head).group(1))
            body = rest
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            verdict = check_upload(head, body)
            with open(REPORT, "a") as f:
                f.write(verdict + "\n")
            if verdict == "upload ok":
                # Stamp before sending: the updater's pause cannot begin before the answer
                # leaves, so the measured hold never falls below the pause, however late
                # this thread runs again after the send.
                answered = time.monotonic()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                # Keep the connection open: the updater closes it after its pause.
                while conn.recv(65536):
                    pass
                with open(REPORT, "a") as f:
                    f.write(f"held {time.monotonic() - answered:.2f}\n")
            else:
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n" + verdict.encode())
        else:
            with open(REPORT, "a") as f:
                f.write("poll\n")
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


server = socket.create_server((HOST, PORT))
print("ready", flush=True)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
