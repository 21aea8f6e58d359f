#!/usr/bin/env python3
"""A local DNS server as a test peer.

Writes an unbound configuration with the test's local data into a temporary
directory, starts unbound on 127.0.0.1 on a free port, waits until it
answers, and stops it (and removes the directory) at the end. Never touches
port 53 or the system's own configuration.

  dns_peer.py serve DATA
      Prints the port, then serves until standard input ends.
  dns_peer.py serve-log DATA
      The same, with every query the server receives logged on standard
      error ("info: 127.0.0.1 NAME TYPE IN").
  dns_peer.py capture DATA OUTDIR QUERY...
      Asks each QUERY ("name type", optionally followed by "+dnssec") with
      EDNS0 over UDP and writes, per query i (from 0): OUTDIR/i.bin (the
      reply as received), OUTDIR/i.dig (dig +noall +answer of the same
      question) and OUTDIR/i.py (dnspython's to_text() of each answer
      rrset, one line per record).

DATA is a file of unbound "local-zone:" and "local-data:" lines (see
tests/data/dns/zone.conf). Exit status 77 when unbound, dig or dnspython is
missing, so the caller can skip.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def find_unbound():
    for path in ("/usr/sbin/unbound", shutil.which("unbound") or ""):
        if path and os.access(path, os.X_OK):
            return path
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(tmp, port, data_path, log_queries=False):
    with open(data_path, encoding="utf-8") as f:
        data = f.read()
    conf = os.path.join(tmp, "unbound.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(
            "server:\n"
            "  interface: 127.0.0.1\n"
            f"  port: {port}\n"
            "  do-ip6: no\n"
            "  do-daemonize: no\n"
            '  username: ""\n'
            '  chroot: ""\n'
            f'  directory: "{tmp}"\n'
            f'  pidfile: "{tmp}/unbound.pid"\n'
            "  use-syslog: no\n"
            "  verbosity: 0\n"
            "  access-control: 127.0.0.0/8 allow\n"
            '  module-config: "iterator"\n'
            "  num-threads: 1\n"
            "  outgoing-range: 8\n"
            "  so-rcvbuf: 0\n"
            "  so-sndbuf: 0\n"
            "  minimal-responses: no\n"
            # Records in the order of the data, so every query of one name
            # sees the same packet.
            "  rrset-roundrobin: no\n"
        )
        if log_queries:
            f.write("  log-queries: yes\n")
        for line in data.splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                f.write("  " + line + "\n")
        f.write("remote-control:\n  control-enable: no\n")
    return conf


def answers(port, probe):
    import dns.message
    import dns.query

    q = dns.message.make_query(probe, "SOA")
    try:
        dns.query.udp(q, "127.0.0.1", port=port, timeout=0.5)
        return True
    except Exception:
        return False


class Server:
    """unbound on 127.0.0.1:<free port>, stopped on exit."""

    def __init__(self, data_path, log_queries=False):
        self.tmp = tempfile.mkdtemp(prefix="dns_peer.")
        self.proc = None
        self.port = None
        unbound = find_unbound()
        probe = "test."
        with open(data_path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("local-zone:"):
                    probe = line.split()[1].strip('"')
                    break
        for _attempt in range(5):
            port = free_port()
            conf = write_config(self.tmp, port, data_path, log_queries)
            log = open(os.path.join(self.tmp, "unbound.log"), "w")
            self.proc = subprocess.Popen([unbound, "-d", "-c", conf], stdout=log,
                                         stderr=sys.stderr if log_queries else log,
                                         stdin=subprocess.DEVNULL)
            log.close()
            # Wait until it answers or exits (a port taken in between).
            while self.proc.poll() is None:
                if answers(port, probe):
                    self.port = port
                    return
                time.sleep(0.05)
        with open(os.path.join(self.tmp, "unbound.log"), encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read())
        self.stop()
        raise RuntimeError("unbound did not start")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def capture(server, outdir, queries):
    import dns.message

    os.makedirs(outdir, exist_ok=True)
    dig = shutil.which("dig")
    for i, question in enumerate(queries):
        words = question.split()
        name, rdtype = words[0], words[1]
        dnssec = "+dnssec" in words[2:]
        q = dns.message.make_query(name, rdtype, use_edns=0, payload=1232, want_dnssec=dnssec)
        # The bytes exactly as the server sent them.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            s.sendto(q.to_wire(), ("127.0.0.1", server.port))
            raw, _ = s.recvfrom(65535)
        with open(os.path.join(outdir, f"{i}.bin"), "wb") as f:
            f.write(raw)
        msg = dns.message.from_wire(raw)
        with open(os.path.join(outdir, f"{i}.py"), "w", encoding="utf-8") as f:
            for rrset in msg.answer:
                f.write(rrset.to_text() + "\n")
        if dig:
            args = [dig, "+noall", "+answer", "+nocookie", "-p", str(server.port), "@127.0.0.1", name,
                    rdtype]
            if dnssec:
                args.append("+dnssec")
            out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False,
                                 timeout=60).stdout
            with open(os.path.join(outdir, f"{i}.dig"), "wb") as f:
                f.write(out)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("serve", "serve-log", "capture"):
        sys.stderr.write(__doc__)
        return 2
    try:
        import dns.message  # noqa: F401
    except ImportError:
        sys.stderr.write("dns_peer: dnspython is not installed\n")
        return SKIP
    if find_unbound() is None:
        sys.stderr.write("dns_peer: unbound is not installed\n")
        return SKIP
    if argv[1] == "capture" and shutil.which("dig") is None:
        sys.stderr.write("dns_peer: dig is not installed\n")
        return SKIP
    server = Server(argv[2], argv[1] == "serve-log")
    try:
        if argv[1] in ("serve", "serve-log"):
            print(server.port, flush=True)
            sys.stdin.read()
        else:
            capture(server, argv[3], argv[4:])
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
