#!/usr/bin/env python3
"""ctest entry: korvel-analyzer started by socket activation, as korvel-analyzer.socket does.

This script plays the service manager: it holds the listening socket for good and, whenever a
client is waiting on it and no analyzer runs, starts one through systemd-socket-activate, which
hands the socket on as descriptor 3 (LISTEN_FDS). Checked: the first request is answered on the
inherited socket; after the idle exit (and after SIGTERM) the socket still listens, so the
waiting client is answered by the next instance; a hand-over the analyzer cannot serve ends it
with a clear message.
Usage: socket_activation.py ANALYZER
"""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile

ANALYZER = sys.argv[1]
ACTIVATE = shutil.which("systemd-socket-activate")
if not ACTIVATE:
    print("SKIP: systemd-socket-activate is not installed")
    sys.exit(77)

work = tempfile.mkdtemp(prefix="korvel-activation-")
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def listening_socket(host="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((host, 0))
    sock.listen(16)
    return sock


def start(fd_source, *args, env_extra=None, through_activate=True):
    """The analyzer under systemd-socket-activate (or handed the descriptor directly, for
    hand-overs that tool itself would refuse), fd_source handed on as descriptor 3."""
    env = dict(os.environ)
    env.update(env_extra or {})

    def as_descriptor_3():
        os.dup2(fd_source.fileno(), 3)

    # LISTEN_PID names the process that reads them: the shell's pid, kept by exec.
    fds = (env_extra or {}).get("LISTEN_FDS", "1")
    command = ["sh", "-c", f'LISTEN_PID=$$ LISTEN_FDS={fds} exec "$@"', "sh"]
    command += [ACTIVATE] if through_activate else []
    command += [ANALYZER, "--data", os.path.join(work, "data")] + list(args)
    return subprocess.Popen(command, env=env, preexec_fn=as_descriptor_3, pass_fds=(3,),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def send_request(port):
    """A client: connects and sends its request, which waits in the backlog until served."""
    try:
        client = socket.create_connection(("127.0.0.1", port), timeout=120)
    except ConnectionRefusedError:
        check(False, f"port {port} still listening")
        sys.exit(1)
    client.sendall(f"GET /sessions/history HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   "Connection: close\r\n\r\n".encode())
    return client


def answer_of(client):
    data = b""
    while True:
        chunk = client.recv(65536)
        if not chunk:
            break
        data += chunk
    client.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head else 0
    return status, body


def wait_readable(sock, seconds):
    return bool(select.select([sock], [], [], seconds)[0])


held = listening_socket()
port = held.getsockname()[1]

# The first connection starts the first instance, which answers it.
client = send_request(port)
check(wait_readable(held, 10), "the waiting client makes the socket readable")
first = start(held, "--idle-exit", "2")
status, body = answer_of(client)
check(status == 401 and "error" in json.loads(body), f"first request answered (status {status})")
check(first.stdout.readline().strip() == f"listening on http://127.0.0.1:{port}",
      "the address printed is the inherited socket's")

# Unused, it exits by itself, cleanly, and leaves the socket listening.
try:
    code = first.wait(timeout=60)
except subprocess.TimeoutExpired:
    first.kill()
    code = None
_, log = first.communicate()
check(code == 0, f"idle exit with status 0 (got {code})")
check("Nothing asked for 2 s" in log, "the idle exit is logged")
client = send_request(port)  # refused here if the instance had shut the socket down
check(wait_readable(held, 10), "after the idle exit the socket still takes connections")
second = start(held, "--idle-exit", "600")
status, _ = answer_of(client)
check(status == 401, f"a second instance answers the waiting client (status {status})")

# Stopped by the service manager: the socket stays the manager's, still listening.
second.terminate()
try:
    code = second.wait(timeout=60)
except subprocess.TimeoutExpired:
    second.kill()
    code = None
second.communicate()
check(code == 0, f"SIGTERM ends it with status 0 (got {code})")
probe = send_request(port)
check(wait_readable(held, 10), "after SIGTERM the socket still takes connections")
probe.close()

# Hand-overs it cannot serve: a clear message and status 2, never a silent other address.
# Handed over directly: systemd-socket-activate checks these itself.
with open(os.path.join(work, "not-a-socket"), "w") as plain_file:
    pass
cases = [
    ("two sockets", listening_socket(), {"LISTEN_FDS": "2"}, "handed over 2 sockets"),
    ("a socket on every address", listening_socket("0.0.0.0"), {}, "serves only 127.0.0.1"),
    ("a file, not a socket", open(os.path.join(work, "not-a-socket")), {},
     "not a listening stream socket"),
]
for name, source, env_extra, message in cases:
    process = start(source, env_extra=env_extra, through_activate=False)
    try:
        _, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
    check(process.returncode == 2 and message in err,
          f"{name}: refused (status {process.returncode}, {err.strip()!r})")
    source.close()

# --idle-exit where nothing would start it again is refused.
process = subprocess.run([ANALYZER, "--idle-exit", "5"], capture_output=True, text=True,
                         timeout=60)
check(process.returncode == 2 and "--idle-exit needs a socket" in process.stderr,
      "--idle-exit without a handed-over socket refused")

shutil.rmtree(work, ignore_errors=True)
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
