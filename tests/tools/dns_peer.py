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
  dns_peer.py dnsmasq DATA
      As serve-log, with dnsmasq (--log-queries) in place of unbound: the
      A, AAAA, CNAME, MX, PTR, SRV and TXT records of DATA, names under its
      local zones that it does not hold answered NXDOMAIN, every record
      with a TTL of 300 s. Each "query[TYPE] NAME from ADDR" line of its
      log is written on standard error in the serve-log form.
  dns_peer.py capture DATA OUTDIR QUERY...
      Asks each QUERY ("name type", optionally followed by "+dnssec") with
      EDNS0 over UDP and writes, per query i (from 0): OUTDIR/i.bin (the
      reply as received), OUTDIR/i.dig (dig +noall +answer of the same
      question) and OUTDIR/i.py (dnspython's to_text() of each answer
      rrset, one line per record).

  dns_peer.py nsd ZONEDIR
      A small DNS tree for iterative resolution: nsd on 127.0.0.1 (the
      root zone, ZONEDIR/root.zone), 127.0.0.2 ("test.", test.zone) and
      127.0.0.3 ("sub.test.", "gl.test.", "lame.test." from their .zone
      files), one free port shared by the three addresses; and unbound on
      127.0.0.1 on a port of its own as the reference resolver of the same
      tree (glue carries no port, so unbound is told every zone's server
      with a stub zone). Prints "NSDPORT UNBOUNDPORT" (UNBOUNDPORT 0 when
      unbound is missing), then serves until standard input ends.

  dns_peer.py rbldnsd ZONE:TYPE:FILE...
      rbldnsd on 127.0.0.1 on a free port serving each zone from its data
      set (TYPE ip4set, dnset, ...; FILE in rbldnsd's data format). The
      files are copied into a directory the server may read after it drops
      its privileges. Prints the port, then serves until standard input
      ends.

DATA is a file of unbound "local-zone:" and "local-data:" lines (see
tests/data/dns/zone.conf). Exit status 77 when unbound (nsd for the nsd
mode, dnsmasq for the dnsmasq mode, rbldnsd for the rbldnsd mode), dig or
dnspython is missing, so the
caller can skip.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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


def answers(port, probe, rdtype="SOA"):
    """Whether a server on 127.0.0.1:port answers a query for `probe` at all."""
    import dns.message
    import dns.query

    q = dns.message.make_query(probe, rdtype)
    try:
        dns.query.udp(q, "127.0.0.1", port=port, timeout=0.5)
        return True
    except Exception:
        return False


def terminate(proc):
    """Stops a server process: SIGTERM, then SIGKILL after 30 s."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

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
        terminate(self.proc)
        shutil.rmtree(self.tmp, ignore_errors=True)


def find_dnsmasq():
    for path in ("/usr/sbin/dnsmasq", shutil.which("dnsmasq") or ""):
        if path and os.access(path, os.X_OK):
            return path
    return None


def dnsmasq_options(data_path):
    """dnsmasq options serving the records of an unbound local-data file."""
    opts = []
    with open(data_path, encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    for line in lines:
        if line.startswith("local-zone:"):
            zone = line.split()[1].strip('"').rstrip(".")
            opts.append(f"--local=/{zone}/")
            continue
        if not line.startswith("local-data:"):
            continue
        record = line[len("local-data:"):].strip()
        record = record[1:-1] if record[:1] in "'\"" else record
        words = record.split(None, 4)
        if len(words) < 5 or words[2] != "IN":
            continue
        name, rtype, rdata = words[0].rstrip("."), words[3], words[4]
        if rtype in ("A", "AAAA"):
            opts.append(f"--host-record={name},{rdata}")
        elif rtype == "CNAME":
            opts.append(f"--cname={name},{rdata.rstrip('.')}")
        elif rtype == "MX":
            pref, host = rdata.split()
            opts.append(f"--mx-host={name},{host.rstrip('.')},{pref}")
        elif rtype == "PTR":
            opts.append(f"--ptr-record={name},{rdata.rstrip('.')}")
        elif rtype == "SRV":
            prio, weight, port, target = rdata.split()
            opts.append(f"--srv-host={name},{target.rstrip('.')},{port},{prio},{weight}")
        elif rtype == "TXT":
            parts = shlex.split(rdata)
            # dnsmasq reads commas as string separators.
            if all(len(p) < 256 and "," not in p for p in parts):
                opts.append("--txt-record=" + ",".join([name] + parts))
    return opts


QUERY_LINE = re.compile(r"query\[([A-Za-z0-9]+)\] (\S+) from (\S+)")


class Dnsmasq:
    """dnsmasq on 127.0.0.1:<free port>, its query log on standard error."""

    def __init__(self, data_path):
        self.proc = None
        self.port = None
        self.reader = None
        dnsmasq = find_dnsmasq()
        opts = dnsmasq_options(data_path)
        for _attempt in range(5):
            port = free_port()
            self.proc = subprocess.Popen(
                [dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                 "--no-poll", "--listen-address=127.0.0.1", "--bind-interfaces", f"--port={port}",
                 "--pid-file", "--local-ttl=300", "--log-queries", "--log-facility=-"] + opts,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            self.reader = threading.Thread(target=self._relay_log, args=(self.proc.stderr,),
                                           daemon=True)
            self.reader.start()
            while self.proc.poll() is None:
                if answers(port, "localhost."):
                    self.port = port
                    return
                time.sleep(0.05)
            self.reader.join()
        self.stop()
        raise RuntimeError("dnsmasq did not start")

    @staticmethod
    def _relay_log(stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            m = QUERY_LINE.search(line)
            if m:
                sys.stderr.write(f"info: {m.group(3)} {m.group(2).rstrip('.')}. {m.group(1)} IN\n")
            elif " config " not in line and " reply " not in line and " cached " not in line:
                sys.stderr.write(line + "\n")
            sys.stderr.flush()

    def stop(self):
        terminate(self.proc)
        if self.reader is not None:
            self.reader.join(timeout=30)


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


# The tree served in nsd mode: address -> zones (name, file).
NSD_TREE = {
    "127.0.0.1": [(".", "root.zone")],
    "127.0.0.2": [("test.", "test.zone")],
    "127.0.0.3": [("sub.test.", "sub.test.zone"), ("gl.test.", "gl.test.zone"),
                  ("lame.test.", "lame.test.zone")],
}


def find_nsd():
    for path in ("/usr/sbin/nsd", shutil.which("nsd") or ""):
        if path and os.access(path, os.X_OK):
            return path
    return None


def port_free_everywhere(port):
    for addr in NSD_TREE:
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            with socket.socket(socket.AF_INET, kind) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind((addr, port))
                except OSError:
                    return False
    return True


def answers_at(addr, port, zone):
    import dns.message
    import dns.query

    q = dns.message.make_query(zone, "SOA")
    try:
        r = dns.query.udp(q, addr, port=port, timeout=0.5)
        return r.rcode() == 0 and len(r.answer) > 0
    except Exception:
        return False


class NsdTree:
    """nsd on the three loopback addresses, and unbound as a reference."""

    def __init__(self, zonedir):
        self.tmp = tempfile.mkdtemp(prefix="dns_peer_nsd.")
        self.procs = []
        self.port = None
        self.unbound_port = 0
        nsd = find_nsd()
        zonedir = os.path.abspath(zonedir)
        for _attempt in range(5):
            port = free_port()
            if not port_free_everywhere(port):
                continue
            if self._start_nsd(nsd, zonedir, port):
                self.port = port
                break
            self._stop_procs()
        if self.port is None:
            self._dump_logs()
            self.stop()
            raise RuntimeError("nsd did not start")
        unbound = find_unbound()
        if unbound is not None:
            self._start_unbound(unbound)

    def _start_nsd(self, nsd, zonedir, port):
        for i, (addr, zones) in enumerate(NSD_TREE.items()):
            conf = os.path.join(self.tmp, f"nsd{i}.conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(
                    "server:\n"
                    f"  ip-address: {addr}\n"
                    f"  port: {port}\n"
                    "  do-ip6: no\n"
                    '  username: ""\n'
                    '  chroot: ""\n'
                    f'  zonesdir: "{zonedir}"\n'
                    '  database: ""\n'
                    f'  pidfile: "{self.tmp}/nsd{i}.pid"\n'
                    f'  xfrdfile: "{self.tmp}/xfrd{i}.state"\n'
                    f'  xfrdir: "{self.tmp}"\n'
                    f'  zonelistfile: "{self.tmp}/zones{i}.list"\n'
                    f'  logfile: "{self.tmp}/nsd{i}.log"\n'
                    "  server-count: 1\n"
                    "  verbosity: 0\n"
                    "remote-control:\n  control-enable: no\n"
                )
                for name, zfile in zones:
                    f.write(f'zone:\n  name: "{name}"\n  zonefile: "{zfile}"\n')
            log = open(os.path.join(self.tmp, f"nsd{i}.out"), "w")
            self.procs.append(subprocess.Popen([nsd, "-d", "-c", conf], stdout=log, stderr=log,
                                               stdin=subprocess.DEVNULL))
            log.close()
        # Every server answers for every zone it holds, or one has exited
        # (or a minute passed).
        pending = [(a, z) for a, zones in NSD_TREE.items() for z, _f in zones]
        give_up = time.monotonic() + 60
        while pending:
            if any(p.poll() is not None for p in self.procs) or time.monotonic() > give_up:
                return False
            pending = [(a, z) for a, z in pending if not answers_at(a, port, z)]
            if pending:
                time.sleep(0.05)
        return True

    def _start_unbound(self, unbound):
        for _attempt in range(5):
            port = free_port()
            conf = os.path.join(self.tmp, "unbound.conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(
                    "server:\n"
                    "  interface: 127.0.0.1\n"
                    f"  port: {port}\n"
                    "  do-ip6: no\n"
                    "  do-daemonize: no\n"
                    '  username: ""\n'
                    '  chroot: ""\n'
                    f'  directory: "{self.tmp}"\n'
                    f'  pidfile: "{self.tmp}/unbound.pid"\n'
                    "  use-syslog: no\n"
                    "  verbosity: 0\n"
                    "  access-control: 127.0.0.0/8 allow\n"
                    '  module-config: "iterator"\n'
                    "  num-threads: 1\n"
                    "  outgoing-range: 8\n"
                    "  so-rcvbuf: 0\n"
                    "  so-sndbuf: 0\n"
                    "  do-not-query-localhost: no\n"
                    "  qname-minimisation: no\n"
                    "  harden-referral-path: no\n"
                    "  rrset-roundrobin: no\n"
                    "  minimal-responses: yes\n"
                    # "test." is answered locally by default (RFC 6761).
                    '  local-zone: "test." nodefault\n'
                )
                for addr, zones in NSD_TREE.items():
                    for name, _zfile in zones:
                        f.write(f'stub-zone:\n  name: "{name}"\n  stub-addr: {addr}@{self.port}\n')
                f.write("remote-control:\n  control-enable: no\n")
            log = open(os.path.join(self.tmp, "unbound.log"), "w")
            proc = subprocess.Popen([unbound, "-d", "-c", conf], stdout=log, stderr=log,
                                    stdin=subprocess.DEVNULL)
            log.close()
            give_up = time.monotonic() + 60
            while proc.poll() is None and time.monotonic() < give_up:
                if answers(port, "test."):
                    self.procs.append(proc)
                    self.unbound_port = port
                    return
                time.sleep(0.05)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self._dump_logs()

    def _dump_logs(self):
        for name in sorted(os.listdir(self.tmp)):
            if name.endswith((".log", ".out")):
                with open(os.path.join(self.tmp, name), encoding="utf-8", errors="replace") as f:
                    sys.stderr.write(f"--- {name}\n" + f.read())

    def _stop_procs(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs = []

    def stop(self):
        self._stop_procs()
        shutil.rmtree(self.tmp, ignore_errors=True)


def hold(server, *ports):
    """Prints the ports, serves until standard input closes, then stops."""
    try:
        print(*ports, flush=True)
        sys.stdin.read()
    finally:
        server.stop()
    return 0


def serve_nsd(zonedir):
    if find_nsd() is None:
        sys.stderr.write("dns_peer: nsd is not installed\n")
        return SKIP
    tree = NsdTree(zonedir)
    return hold(tree, tree.port, tree.unbound_port)


def find_rbldnsd():
    for path in ("/usr/sbin/rbldnsd", shutil.which("rbldnsd") or ""):
        if path and os.access(path, os.X_OK):
            return path
    return None


class Rbldnsd:
    """rbldnsd on 127.0.0.1:<free port>, stopped on exit."""

    def __init__(self, specs):
        self.tmp = tempfile.mkdtemp(prefix="dns_peer_rbl.")
        self.proc = None
        self.port = None
        # rbldnsd refuses to run as root and reads its data after switching
        # to its own user: the directory and copies must be readable.
        os.chmod(self.tmp, 0o755)
        zones = []
        for i, spec in enumerate(specs):
            zone, kind, path = spec.split(":", 2)
            name = f"data{i}.txt"
            shutil.copyfile(path, os.path.join(self.tmp, name))
            os.chmod(os.path.join(self.tmp, name), 0o644)
            zones.append(f"{zone}:{kind}:{name}")
        probe = specs[0].split(":", 1)[0]
        rbldnsd = find_rbldnsd()
        for _attempt in range(5):
            port = free_port()
            args = [rbldnsd, "-n", "-q", "-4", "-c", "0", "-w", self.tmp, "-b", f"127.0.0.1/{port}"]
            if os.geteuid() == 0:
                args += ["-u", "rbldns"]
            log = open(os.path.join(self.tmp, "rbldnsd.log"), "w")
            self.proc = subprocess.Popen(args + zones, stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL)
            log.close()
            give_up = time.monotonic() + 60
            while self.proc.poll() is None and time.monotonic() < give_up:
                if answers(port, probe, "A"):
                    self.port = port
                    return
                time.sleep(0.05)
            self.stop_proc()
        with open(os.path.join(self.tmp, "rbldnsd.log"), encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read())
        self.stop()
        raise RuntimeError("rbldnsd did not start")

    def stop_proc(self):
        terminate(self.proc)

    def stop(self):
        self.stop_proc()
        shutil.rmtree(self.tmp, ignore_errors=True)


def serve_rbldnsd(specs):
    if find_rbldnsd() is None:
        sys.stderr.write("dns_peer: rbldnsd is not installed\n")
        return SKIP
    server = Rbldnsd(specs)
    return hold(server, server.port)


def have_dnspython():
    try:
        import dns.message  # noqa: F401
    except ImportError:
        sys.stderr.write("dns_peer: dnspython is not installed\n")
        return False
    return True


def main(argv):
    if len(argv) >= 3 and argv[1] == "rbldnsd":
        return serve_rbldnsd(argv[2:]) if have_dnspython() else SKIP
    if len(argv) == 3 and argv[1] == "nsd":
        return serve_nsd(argv[2]) if have_dnspython() else SKIP
    if len(argv) < 3 or argv[1] not in ("serve", "serve-log", "dnsmasq", "capture"):
        sys.stderr.write(__doc__)
        return 2
    if not have_dnspython():
        return SKIP
    if argv[1] == "dnsmasq":
        if find_dnsmasq() is None:
            sys.stderr.write("dns_peer: dnsmasq is not installed\n")
            return SKIP
        server = Dnsmasq(argv[2])
        return hold(server, server.port)
    if find_unbound() is None:
        sys.stderr.write("dns_peer: unbound is not installed\n")
        return SKIP
    if argv[1] == "capture" and shutil.which("dig") is None:
        sys.stderr.write("dns_peer: dig is not installed\n")
        return SKIP
    server = Server(argv[2], argv[1] == "serve-log")
    if argv[1] in ("serve", "serve-log"):
        return hold(server, server.port)
    try:
        capture(server, argv[3], argv[4:])
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
