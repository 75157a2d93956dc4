"""Runs a command with its standard error on a pseudo-terminal of its own.

    python3 on_terminal.py STDOUT_FILE [--stdin] [--signal NAME[:TEXT]] COMMAND [ARG...]

Standard input is /dev/null (with --stdin, the terminal too) and standard
output goes to STDOUT_FILE; what the command wrote on the terminal is
printed on this script's standard output, as the terminal passed it on
(line ends as CR LF). With --signal, the signal NAME (INT, TERM) is sent to
the command once its terminal output shows TEXT (default: "writing", a
progress line). Exits with the command's exit status, or 128 + N when
signal N ended it, as a shell reports it.
"""
import os
import pty
import signal
import subprocess
import sys


def main(argv):
    out_path = argv[1]
    stop = None
    when = b"writing"
    stdin = subprocess.DEVNULL
    rest = argv[2:]
    master, slave = pty.openpty()
    if rest[:1] == ["--stdin"]:
        stdin = slave
        rest = rest[1:]
    if rest[:1] == ["--signal"]:
        name, _, text = rest[1].partition(":")
        stop = getattr(signal, "SIG" + name)
        when = text.encode() or when
        rest = rest[2:]
    with open(out_path, "wb") as out:
        tool = subprocess.Popen(rest, stdin=stdin, stdout=out, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        if stop is not None and when in seen:
            tool.send_signal(stop)
            stop = None
    code = tool.wait()
    sys.stdout.buffer.write(seen)
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
