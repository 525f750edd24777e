#!/usr/bin/env python3
"""Plant-scale run of the real modbus-link process against a local Modbus TCP slave.

Builds CONNECTIONS x DEVICES devices of POINTS INT16 holding-register points each (by
default 50 x 10 x 200 = 100k points, every device polled each second) through the
access interface: one template connection with one device is made by actions (its
"addpoint" calls are timed), exported, and imported as every connection with all its
devices at once. Then it reports:
  - link CPU (cores) and resident memory per point while everything polls,
  - poll spacing (p50/p99/max) and missed cycles, seen by the slave per device,
  - whole-tree read time (GET /api/tree/) and how many devices kept polling on time
    while it ran,
  - the effect of a store write on polling,
  - restart time (access answers, every device polls again),
  - "addpoint" ms per point through the access interface.

  bench/scale.py --build build-rel                 # full size
  bench/scale.py --build build-rel --quick         # 5 x 4 x 50, about a minute
  bench/scale.py --link path/to/modbus-link --server path/to/scale_server ...

Only the Python standard library is used.
"""

import argparse
import datetime
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TOKEN = "scale-admin-token"

# Every parameter of "addipconnection" (the access interface fills in no defaults).
CONNECTION_PARAMS = {"host": "127.0.0.1", "transport": "TCP", "Timeout": 2000, "retries": 1, "maxReadBits": 2000,
                     "maxReadRegisterCount": 125, "maxWriteRegisterCount": 120,
                     "useMultipleWritesOnly": "AS_APPROPRIATE"}


class Slave:
    """bench/scale_server: answers every request, keeps per-device cycle times."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline().split()
        self.port = int(line[1])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def reset(self):
        self.command("reset")

    def devices(self):
        return int(self.command("devices").split()[1])

    def cycles(self, folder):
        path = os.path.join(folder, "cycles.txt")
        self.command("dump " + path)
        out = {}
        with open(path) as f:
            for line in f:
                parts = line.split()
                out[parts[0]] = [float(t) for t in parts[1:]]
        return out

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=10)


class Link:
    """The link on a port the system picks (access_port 0): each start's log line names it."""

    ACCESS_LINE = "Link shell - access interface on http://"

    def __init__(self, binary, folder):
        self.binary, self.folder, self.port = binary, folder, None
        self.log = os.path.join(folder, "link.log")
        with open(os.path.join(folder, "link_config.json"), "w") as f:
            json.dump({"tokens": {TOKEN: "admin"}, "access_port": 0, "log_file": "link.log",
                       "invoke_timeout_ms": 600000}, f)
        self.proc = None

    def start(self):
        self.started = time.monotonic()
        self.port = None
        self.log_start = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        self.proc = subprocess.Popen([self.binary], cwd=self.folder, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.folder, "stderr.txt"), "a"))

    def logged_port(self):
        """The port in this start's access line of the log, or None while it is not there."""
        if not os.path.exists(self.log):
            return None
        with open(self.log, errors="replace") as f:
            f.seek(self.log_start)
            for line in f:
                at = line.find(self.ACCESS_LINE)
                if at >= 0 and "/api/" in line[at:]:
                    return int(line[at:].split("/api/")[0].rsplit(":", 1)[1])
        return None

    def request(self, method, path, body=None, timeout=600):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Authorization": "Bearer " + TOKEN,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.read()

    def get(self, path, timeout=600):
        return json.loads(self.request("GET", path, timeout=timeout))

    def invoke(self, path, params):
        # Actions take their parameters as sent: the declared defaults fill the ones not given.
        declared = self.get("/api/node" + path).get("action", {}).get("params", [])
        params = dict({p["name"]: p["default"] for p in declared if p.get("default") is not None}, **params)
        answer = json.loads(self.request("POST", "/api/invoke" + path, params))
        row = answer.get("row") or []
        if not answer.get("success") or (row and row[0] is False):
            raise RuntimeError("%s failed: %s" % (path, answer))
        return answer

    def wait_ready(self, deadline=120):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("the link ended with status %s" % self.proc.returncode)
            self.port = self.port or self.logged_port()
            try:
                if self.port:
                    self.get("/api/node/", timeout=5)
                    return time.monotonic() - self.started
            except (urllib.error.URLError, http.client.HTTPException, ConnectionError, OSError):
                pass
            time.sleep(0.02)
        raise RuntimeError("the link did not answer in %d s" % deadline)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=300)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_bytes(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0


def spacing_figures(cycles, interval_ms, start=None, end=None):
    """Poll spacing per device within [start, end] (slave clock, ms)."""
    gaps, missed = [], 0
    for times in cycles.values():
        ts = [t for t in times if (start is None or t >= start) and (end is None or t <= end)]
        for a, b in zip(ts, ts[1:]):
            gap = b - a
            gaps.append(gap)
            missed += max(0, int(round(gap / interval_ms)) - 1)
    if not gaps:
        return {"p50": 0, "p99": 0, "max": 0, "missed": 0, "n": 0}
    gaps.sort()
    return {"p50": gaps[len(gaps) // 2], "p99": gaps[min(len(gaps) - 1, int(len(gaps) * 0.99))],
            "max": gaps[-1], "missed": missed, "n": len(gaps)}


def on_time_share(cycles, start, end, limit_ms):
    """Share of devices whose longest gap between start and end (counting from the last
    cycle before start to the first after end) stayed within limit_ms."""
    good = 0
    for times in cycles.values():
        before = [t for t in times if t <= start]
        inside = [t for t in times if start < t < end]
        after = [t for t in times if t >= end]
        ts = before[-1:] + inside + after[:1]
        if len(ts) >= 2 and max(b - a for a, b in zip(ts, ts[1:])) <= limit_ms:
            good += 1
    return good / max(1, len(cycles))


def slave_now_ms():
    return time.monotonic() * 1000.0  # the slave stamps with the same steady clock


def wait_devices(slave, count, deadline):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if slave.devices() >= count:
            return True
        time.sleep(0.02)
    return False


def measure_restart(link, slave, total_devices, settle, results):
    """Starts the stopped link on its store: access answers, every device polls, and the
    store writes that follow with nothing changed."""
    store = os.path.join(link.folder, "link_data", "link_store.json")
    writes_before = os.path.getmtime(store)
    with open(store) as f:
        kept = json.load(f)
    slave.reset()
    link.start()
    results["restart_access_s"] = link.wait_ready()
    ok = wait_devices(slave, total_devices, 300)
    results["restart_all_devices_poll_s"] = (time.monotonic() - link.started) if ok else None
    results["restart_devices_polling"] = slave.devices()
    # From the log: the store read before the first line, the restore up to the access line.
    stamps = {}
    with open(os.path.join(link.folder, "link.log"), errors="replace") as f:
        for line in f:
            for key, text in (("start", " starting, data folder "), ("access", "Link shell - access interface on ")):
                if text in line:
                    stamps[key] = datetime.datetime.strptime(line[:23], "%Y-%m-%dT%H:%M:%S.%f").timestamp()
    if "start" in stamps and "access" in stamps:
        results["restart_log_first_line_to_access_s"] = stamps["access"] - stamps["start"]
    writes = 0
    last = writes_before
    for _ in range(int(max(5.0, settle / 2) * 10)):
        m = os.path.getmtime(store)
        if m != last:
            writes += 1
            last = m
        time.sleep(0.1)
    results["store_writes_after_restart"] = writes
    if writes:
        with open(store) as f:
            now = json.load(f)
        old = {n["path"]: n for n in kept["tree"]["nodes"]}
        new = {n["path"]: n for n in now["tree"]["nodes"]}
        changed = sorted(p for p in set(old) | set(new) if old.get(p) != new.get(p))
        results["store_nodes_changed_after_restart"] = len(changed)
        results["store_changed_examples"] = [[p, old.get(p, {}).get("value"), new.get(p, {}).get("value")]
                                             for p in changed[:3]]
    results["rss_after_restart_mb"] = link.rss_bytes() / 1e6
    t0 = time.monotonic()
    link.stop()
    results["stop_after_restart_s"] = time.monotonic() - t0
    results["store_written_at_stop"] = os.path.getmtime(store) != last


def restart_only(args, link, slave, results):
    """--restart-from: the given store (its connections pointed at our slave), restarted."""
    with open(args.restart_from) as f:
        doc = json.load(f)
    devices = 0
    for node in doc["tree"]["nodes"]:
        kinds = {a[0]: a[1] for a in node["attributes"]}
        if kinds.get("$$$isit") == ["s", "ipConn"]:
            for a in node["attributes"]:
                if a[0] == "$port":
                    a[1] = [a[1][0], slave.port]
        if kinds.get("$$$isit") == ["s", "dev"]:
            devices += 1
    os.makedirs(os.path.join(link.folder, "link_data"), exist_ok=True)
    with open(os.path.join(link.folder, "link_data", "link_store.json"), "w") as f:
        json.dump(doc, f)
    for key in ("connections", "points"):
        results.pop(key, None)
    results["devices"] = devices
    results["store_nodes"] = len(doc["tree"]["nodes"])
    measure_restart(link, slave, devices, args.settle, results)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-rel", help="build folder holding link/modbus-link and bench/scale_server")
    ap.add_argument("--link", help="the modbus-link binary (default: BUILD/link/modbus-link)")
    ap.add_argument("--server", help="the scale_server binary (default: BUILD/bench/scale_server)")
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--devices", type=int, default=10, help="devices per connection")
    ap.add_argument("--points", type=int, default=200, help="points per device")
    ap.add_argument("--addpoints", type=int, default=None, help="timed addpoint calls (default: --points)")
    ap.add_argument("--interval", type=int, default=1000, help="poll interval, ms")
    ap.add_argument("--settle", type=float, default=20, help="seconds of steady polling measured")
    ap.add_argument("--quick", action="store_true", help="5 x 4 x 50 with a 5 s window")
    ap.add_argument("--keep", action="store_true", help="keep the data folder")
    ap.add_argument("--restart-from", help="only time a restart on this store file (e.g. one kept by --keep)")
    args = ap.parse_args()
    if args.quick:
        args.connections, args.devices, args.points, args.settle = 5, 4, 50, 5
    link_bin = os.path.abspath(args.link or os.path.join(args.build, "link", "modbus-link"))
    server_bin = os.path.abspath(args.server or os.path.join(args.build, "bench", "scale_server"))
    total_devices = args.connections * args.devices
    total_points = total_devices * args.points
    folder = tempfile.mkdtemp(prefix="modbus-scale-")
    results = {"connections": args.connections, "devices": total_devices, "points": total_points,
               "interval_ms": args.interval}
    slave = Slave(server_bin)
    link = Link(link_bin, folder)
    try:
        if args.restart_from:
            restart_only(args, link, slave, results)
            return
        link.start()
        link.wait_ready()

        # Template: one connection with one device, points added one by one (timed).
        link.invoke("/addipconnection", dict(CONNECTION_PARAMS, name="template", port=slave.port))
        link.invoke("/template/adddevice", {"name": "d00", "slaveId": 1, "pollingInterval(ms)": args.interval,
                                                  "zeroOnFailedPoll": False, "useBatchPolling": True,
                                                  "contiguousBatchRequestsOnly": False})
        n_add = args.addpoints if args.addpoints is not None else args.points
        t0 = time.monotonic()
        for i in range(n_add):
            link.invoke("/template/d00/addpoint", {"name": "p%03d" % i, "type": "HOLDING", "offset": i,
                                                   "numberOfRegisters": 1, "dataType": "INT16", "bit": -1, "scaling": 1,
                                                   "scalingOffset": 0, "isWritable": False})
        results["addpoint_ms_per_point"] = (time.monotonic() - t0) * 1000 / max(1, n_add)
        template = json.loads(link.invoke("/template/export", {})["row"][1])

        # Every connection: the template's device repeated, one import per connection.
        device = template["children"][0]
        device["children"] = device["children"][:args.points]
        conn = {k: v for k, v in template.items() if k != "children"}
        conn["children"] = []
        for d in range(args.devices):
            dev = json.loads(json.dumps(device))
            dev["$name"] = "d%02d" % d
            dev["$slaveId"] = d + 1
            dev["$autoPolling"] = True
            conn["children"].append(dev)
        text = json.dumps(conn)
        link.invoke("/template/delete", {})
        t0 = time.monotonic()
        for c in range(args.connections):
            link.invoke("/importconnection", {"name": "c%02d" % c, "json": text})
        results["import_s"] = time.monotonic() - t0
        results["import_ms_per_point"] = results["import_s"] * 1000 / total_points

        slave.reset()
        if not wait_devices(slave, total_devices, 120):
            raise RuntimeError("only %d of %d devices poll" % (slave.devices(), total_devices))
        time.sleep(3)

        # Steady polling: CPU, memory, spacing.
        slave.reset()
        cpu0, t0 = link.cpu_seconds(), time.monotonic()
        time.sleep(args.settle)
        results["cores"] = (link.cpu_seconds() - cpu0) / (time.monotonic() - t0)
        results["rss_mb"] = link.rss_bytes() / 1e6
        results["rss_bytes_per_point"] = link.rss_bytes() / total_points
        results["steady_spacing_ms"] = spacing_figures(slave.cycles(folder), args.interval)

        # Whole-tree read while polling.
        slave.reset()
        time.sleep(2)
        start = slave_now_ms()
        t0 = time.monotonic()
        body = link.request("GET", "/api/tree/")
        results["tree_read_s"] = time.monotonic() - t0
        results["tree_bytes"] = len(body)
        end = slave_now_ms()
        time.sleep(2)
        cycles = slave.cycles(folder)
        results["tree_read_on_time_share"] = on_time_share(cycles, start, end, args.interval * 1.1)
        results["tree_read_spacing_ms"] = spacing_figures(cycles, args.interval, start - args.interval, end + args.interval)

        # A store write while polling: a persistent change (a connection without devices).
        store = os.path.join(folder, "link_data", "link_store.json")
        slave.reset()
        time.sleep(2)
        mtime = os.path.getmtime(store) if os.path.exists(store) else 0
        start = slave_now_ms()
        link.invoke("/addipconnection", dict(CONNECTION_PARAMS, name="trigger", port=slave.port))
        end_wait = time.monotonic() + 60
        while time.monotonic() < end_wait and (not os.path.exists(store) or os.path.getmtime(store) == mtime):
            time.sleep(0.01)
        end = slave_now_ms()
        time.sleep(2)
        results["store_bytes"] = os.path.getsize(store)
        results["store_write_window_s"] = (end - start) / 1000
        cycles = slave.cycles(folder)
        results["store_write_on_time_share"] = on_time_share(cycles, start, end + 500, args.interval * 1.1)
        results["store_write_spacing_ms"] = spacing_figures(cycles, args.interval, start - args.interval,
                                                            end + 500 + args.interval)

        # Restart: stop (the last store write), start, access answers, every device polls.
        t0 = time.monotonic()
        link.stop()
        results["stop_s"] = time.monotonic() - t0
        measure_restart(link, slave, total_devices, args.settle, results)
    finally:
        if link.proc and link.proc.poll() is None:
            link.proc.kill()
            link.proc.wait()
        slave.stop()
        if args.keep:
            print("data folder:", folder, file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)
        print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
