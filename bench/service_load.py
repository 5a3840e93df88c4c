"""Load on orvad inside the lab: API clients that each poll the status and
hold an event stream, while announcements run. Prints the figures as JSON.

Run by scripts/bench-service on lab host 0; orvad and orva-sim are started
here. Every loop is bounded in count and time."""

import argparse
import asyncio
import json
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import time

import websockets

p = argparse.ArgumentParser()
p.add_argument("--orvad", required=True)
p.add_argument("--sim", required=True)
p.add_argument("--clients", type=int, default=50)
p.add_argument("--announcements", type=int, default=200)
p.add_argument("--seconds", type=float, default=20)
p.add_argument("--poll", type=float, default=0.5, help="seconds between a client's polls")
p.add_argument("--processes", type=int, default=5)
p.add_argument("--report", help="write the docs/performance.md section to this file")
p.add_argument("--paths", default="/api/v1/status,/api/v1/devices",
               help="what the clients poll, in turn")
args = p.parse_args()

IP = [os.environ["ORVA_LAB_IP_%d" % i] for i in range(3)]
TOKEN = "bench-operator-token-0123456789"
PATHS = args.paths.split(",")


def hash_token(token):
    return subprocess.run([args.orvad, "--hash-token"], input=token + "\n", text=True,
                          capture_output=True, check=True).stdout.strip()


async def http_get(reader, writer, path):
    writer.write(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n"
                  % (path, TOKEN)).encode())
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = await reader.readexactly(length)
    return int(head.split(b" ")[1]), body


async def client(port, seconds, poll, out):
    """One client: an event stream and a poller on its own keep-alive connection."""
    seqs, lost, hello = [], 0, None
    latencies, errors = [], 0
    stop = time.monotonic() + seconds
    async with websockets.connect("ws://127.0.0.1:%d/api/v1/stream" % port,
                                  extra_headers={"Authorization": "Bearer " + TOKEN},
                                  max_size=1 << 22) as ws:
        async def listen():
            nonlocal lost, hello
            while True:
                try:
                    e = json.loads(await asyncio.wait_for(ws.recv(), 5))
                except asyncio.TimeoutError:
                    return
                if e["type"] == "hello":
                    hello = e["data"]["seq"]
                elif e["type"] == "lost":
                    lost += e["data"]["count"]
                else:
                    seqs.append(e["seq"])
        listener = asyncio.ensure_future(listen())
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        paths = PATHS
        i = 0
        while time.monotonic() < stop:
            t0 = time.perf_counter()
            status, _ = await http_get(reader, writer, paths[i % len(paths)])
            latencies.append(time.perf_counter() - t0)
            errors += status != 200
            i += 1
            await asyncio.sleep(max(0, poll - (time.perf_counter() - t0)))
        writer.close()
        await listener
    out.append({"seqs": seqs, "lost": lost, "hello": hello, "latencies": latencies,
                "errors": errors})


def worker(port, count, seconds, poll, queue):
    out = []

    async def main():
        await asyncio.gather(*(client(port, seconds, poll, out) for _ in range(count)))
    asyncio.run(main())
    queue.put(out)


def thread_cpu(pid):
    """Processor seconds of orvad's own threads and of the library's."""
    hz = os.sysconf("SC_CLK_TCK")
    own = lib = 0.0
    names = {}
    by_name = {}
    thread_cpu.by_name = by_name
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        cpu = (int(fields[11]) + int(fields[12])) / hz
        names[name] = names.get(name, 0) + 1
        by_name[name] = by_name.get(name, 0) + cpu
        if name.startswith("orvad"):
            own += cpu
        else:
            lib += cpu
    thread_cpu.names = names
    # The whole process, threads that have ended included.
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    total = (int(fields[11]) + int(fields[12])) / hz
    return own, total - own


def write_report(r):
    load = os.getloadavg()
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    lines = [
        "## orvad under load",
        "",
        "Written by `scripts/bench-service %s %d %d %s %s` (%s UTC, %s, %d logical cores,"
        % (args.seconds, args.clients, args.announcements, args.poll, args.paths,
           time.strftime("%Y-%m-%d %H:%M", time.gmtime()), cpu, os.cpu_count()),
        "load average %.2f %.2f %.2f at the end, on a machine shared with other work)." % load,
        "%d API clients, each polling %s in turn every %s s on a keep-alive connection and"
        % (r["clients"], " and ".join("`%s`" % p for p in PATHS), args.poll),
        "holding the event stream, while %d announcements (tones into the zones of two"
        % r["announcements_posted"],
        "simulated stations) start and run; orvad, its clients and orva-sim in the lab.",
        "",
        "| Figure | Value | Target |",
        "|---|---|---|",
        "| API requests answered | %d (%d errors) | |" % (r["requests"], r["request_errors"]),
        "| API latency p50 / p99 / worst | %.2f / %.2f / %.2f ms | p99 under 20 ms |"
        % (r["p50_ms"], r["p99_ms"], r["max_ms"]),
        "| events each stream received | %d (every client the same) | |"
        % r["events_per_client_min"] if r["events_per_client_min"] == r["events_per_client_max"]
        else "| events each stream received | %d to %d | |"
        % (r["events_per_client_min"], r["events_per_client_max"]),
        "| events lost, sequence gaps | %d, %d | none |" % (r["events_lost"], r["sequence_gaps"]),
        "| orvad's own CPU, %d announcements running (%.0f s) | %.1f %% of one core | under 5 %% |"
        % (r["announcements_posted"], r["steady_seconds"], r["steady_orvad_cpu_percent"]),
        "| the library's CPU in the same time | %.1f %% of one core | |"
        % r["steady_library_cpu_percent"],
        "| orvad's own CPU over the whole window, starting the %d included (%.0f s) | %.1f %% | |"
        % (r["announcements_posted"], r["window_seconds"], r["orvad_cpu_percent"]),
        "| starting the %d announcements (POST, log synced, audio rendered) | %.1f s | |"
        % (r["announcements_posted"], r["posting_seconds"]),
        "",
        "orvad's threads are named `orvad`, `orvad-feed` (the audio feeder), `orvad-log`,",
        "`orvad-sched`; the library's threads are created under the name `orvasdk`, and the",
        "library's share is the process's time less orvad's threads. Steady CPU by thread:",
        ", ".join("%s %.2f %%" % (k, v) for k, v in sorted(r["steady_cpu_percent_by_thread"].items())) + ".",
        "",
    ]
    with open(args.report, "w") as f:
        f.write("\n".join(lines))


def main():
    d = tempfile.mkdtemp()
    os.chdir(d)
    with open("sim.conf", "w") as f:
        f.write("device 33 zod3 %s\ndevice 34 zod2 %s\n" % (IP[1], IP[2]))
    sims = []
    for host in (1, 2):
        ns = os.environ["ORVA_LAB_NS_%d" % host]
        sims.append(subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, args.sim,
                                      "--config", "sim.conf", "--record", os.path.join(d, "rec"),
                                      "--local-only", "--duration", str(args.seconds + 60)],
                                     stdout=open("sim%d.log" % host, "w"), stderr=subprocess.STDOUT,
                                     env=dict(os.environ, ORVA_LAB_NS=ns)))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open("site.toml", "w") as f:
        f.write("""[site]
node_id = 9501
interface = "%s"
[api]
port = %d
rate_limit = 100000
rate_burst = 100000
[log]
database = "bench.db"
[safety]
multicast_listen_ms = 200
[[device]]
id = 33
type = "zod3"
address = "%s"
[[device]]
id = 34
type = "zod2"
address = "%s"
[[user]]
name = "bench"
role = "operator"
token_sha256 = "%s"
""" % (IP[0], port, IP[1], IP[2], hash_token(TOKEN)))
    time.sleep(1.5)
    orvad = subprocess.Popen([args.orvad, "--config", "site.toml"], stdout=open("orvad.log", "w"),
                             stderr=subprocess.STDOUT)
    try:
        for _ in range(200):
            if "orvad: ready" in open("orvad.log").read():
                break
            time.sleep(0.05)
        time.sleep(1.5)  # the stations come online
        import urllib.request

        def post(body):
            req = urllib.request.Request("http://127.0.0.1:%d/api/v1/announcements" % port,
                                         data=json.dumps(body).encode(), method="POST")
            req.add_header("Authorization", "Bearer " + TOKEN)
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())
        queue = multiprocessing.Queue()
        per = args.clients // args.processes
        procs = [multiprocessing.Process(target=worker, args=(port, per, args.seconds, args.poll,
                                                               queue))
                 for _ in range(args.processes)]
        for pr in procs:
            pr.start()
        time.sleep(1.0)  # every stream is open
        own0, lib0 = thread_cpu(orvad.pid)
        t0 = time.monotonic()
        started = 0
        length = args.seconds + 10  # all run through the window
        for i in range(args.announcements):
            zone = "33:%d" % (i % 8 + 1) if i % 2 else "34:%d" % (i % 8 + 1)
            post({"zones": [zone], "elements": [{"tone": 300 + i, "seconds": length}],
                  "priority": 56 + i % 100})
            started += 1
        posted = time.monotonic() - t0
        own_p, lib_p = thread_cpu(orvad.pid)
        names_p = dict(thread_cpu.by_name)
        t_p = time.monotonic()
        time.sleep(max(0, args.seconds - 2 - (time.monotonic() - t0)))
        own1, lib1 = thread_cpu(orvad.pid)
        names_1 = dict(thread_cpu.by_name)
        steady = time.monotonic() - t_p
        window = time.monotonic() - t0
        with urllib.request.urlopen(urllib.request.Request(
                "http://127.0.0.1:%d/metrics" % port,
                headers={"Authorization": "Bearer " + TOKEN}), timeout=10) as r:
            metrics = r.read().decode()
        results = []
        for _ in procs:
            results += queue.get(timeout=args.seconds + 60)
        for pr in procs:
            pr.join(10)
        broadcasting = [l for l in metrics.splitlines() if l.startswith("orvad_tasks_started_total")]
        lat = sorted(x for r in results for x in r["latencies"])
        gaps = 0
        for r in results:
            expect = r["hello"] + 1
            for s in r["seqs"]:
                gaps += s != expect
                expect = s + 1
        summary = {
            "clients": len(results),
            "announcements_posted": started,
            "posting_seconds": round(posted, 2),
            "tasks_started_total": broadcasting[0].split()[1] if broadcasting else None,
            "window_seconds": round(window, 1),
            "requests": len(lat),
            "request_errors": sum(r["errors"] for r in results),
            "p50_ms": round(lat[len(lat) // 2] * 1000, 2),
            "p99_ms": round(lat[int(len(lat) * 0.99)] * 1000, 2),
            "max_ms": round(lat[-1] * 1000, 2),
            "events_per_client_min": min(len(r["seqs"]) for r in results),
            "events_per_client_max": max(len(r["seqs"]) for r in results),
            "events_lost": sum(r["lost"] for r in results),
            "sequence_gaps": gaps,
            "orvad_cpu_percent": round(100 * (own1 - own0) / window, 2),
            "library_cpu_percent": round(100 * (lib1 - lib0) / window, 2),
            "threads": thread_cpu.names,
            "steady_seconds": round(steady, 1),
            "steady_orvad_cpu_percent": round(100 * (own1 - own_p) / steady, 2),
            "steady_library_cpu_percent": round(100 * (lib1 - lib_p) / steady, 2),
            "steady_cpu_percent_by_thread": {k: round(100 * (v - names_p.get(k, 0)) / steady, 2)
                                             for k, v in names_1.items()},
        }
        print(json.dumps(summary, indent=1))
        if args.report:
            write_report(summary)
    finally:
        orvad.terminate()
        orvad.wait(10)
        for s in sims:
            s.terminate()
            s.wait(10)


main()
