"""The runner's page over TLS with a bcrypt user, against hostile clients
(scripts/bench-web runs it): a password flood, one client's 1000 idle
connections, clients that pipeline /metrics and never read, a handshake
flood. All traffic to 127.0.0.1; every loop is bounded in count and time.

  bench_web_hostile.py PORT RUNNER_PID CA_FILE USER PASSWORD
"""
import base64
import multiprocessing
import os
import re
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_web_client as client  # noqa: E402

port, runner, ca, user, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
HOST = "127.0.0.1:%d" % port
RIGHT = "Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
WRONG = "Authorization: Basic %s\r\n" % base64.b64encode(("%s:not-it" % user).encode()).decode()

# Room for a thousand connections of our own.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def tls_context():
    ctx = ssl.create_default_context(cafile=ca)
    return ctx


def connect(ctx, timeout=30, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    return ctx.wrap_socket(s, server_hostname="127.0.0.1")


def ask(s, path, extra=RIGHT, buf=b""):
    """Status, seconds taken and the bytes read beyond the answer."""
    t0 = time.perf_counter()
    s.sendall(client.request(path, HOST, extra))
    head, buf = client.read_answer(s, buf)
    return client.status_of(head), time.perf_counter() - t0, buf


def kept_alive_latencies(seconds, every=0.05):
    """Requests for /metrics on one kept-alive connection for `seconds`."""
    ctx = tls_context()
    s = connect(ctx)
    buf = b""
    out, statuses = [], {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            status, took, buf = ask(s, "/metrics", buf=buf)
        except (OSError, EOFError):
            statuses["gone"] = statuses.get("gone", 0) + 1
            s = connect(ctx)
            buf = b""
            continue
        statuses[status] = statuses.get(status, 0) + 1
        out.append(took)
        time.sleep(every)
    s.close()
    return out, statuses


def summary(lat):
    return "median %s, slowest %s (%d requests)" % (client.ms(statistics.median(lat)), client.ms(max(lat)), len(lat))


def password_flooder(stop, counts, threads):
    os.nice(10)  # the clients stand for other machines: below the runner here

    def one():
        ctx = tls_context()
        while not stop.is_set():
            try:
                s = connect(ctx, timeout=15)
                status, _, _ = ask(s, "/metrics", WRONG)
                s.close()
                with counts.get_lock():
                    counts[{401: 0, 429: 1, 503: 2}.get(status, 3)] += 1
            except (OSError, EOFError):
                with counts.get_lock():
                    counts[3] += 1
    ts = [threading.Thread(target=one) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def password_flood():
    kept_alive_latencies(0.1)  # the password accepted (one bcrypt) before the flood
    warm, _ = kept_alive_latencies(3)
    stop = multiprocessing.Event()
    counts = multiprocessing.Array("l", 4)
    procs = [multiprocessing.Process(target=password_flooder, args=(stop, counts, 25)) for _ in range(2)]
    for p in procs:
        p.start()
    time.sleep(0.5)
    lat, statuses = kept_alive_latencies(10)
    stop.set()
    for p in procs:
        p.join(60)
    print("password flood (50 connections, wrong passwords, 10 s): accepted client %s (target median under "
          "500 ms, slowest under 3 s); before the flood median %s; its answers %s; the flood got 401 x%d, "
          "429 x%d, 503 x%d, other/failed x%d" % (summary(lat), client.ms(statistics.median(warm)), statuses,
                                                 counts[0], counts[1], counts[2], counts[3]))


def idle_connections():
    ctx = tls_context()
    held = []
    t0 = time.monotonic()
    for _ in range(1000):
        if time.monotonic() - t0 > 120:
            break
        try:
            s = connect(ctx)
            ask(s, "/metrics")
            held.append(s)
        except (OSError, EOFError):
            pass
    t = time.perf_counter()
    try:
        s = connect(ctx)
        status, _, _ = ask(s, "/metrics")
        s.close()
    except (OSError, EOFError) as e:
        status = "no answer (%s)" % type(e).__name__
    took = time.perf_counter() - t
    still = 0
    for s in held:
        s.setblocking(False)
        try:
            still += 0 if s.recv(1) == b"" else 1
        except ssl.SSLWantReadError:
            still += 1
        except OSError:
            pass
    print("one client holding 1000 idle connections (%d opened and answered): a new client got %s in %s; "
          "%d of the held connections still open" % (len(held), status, client.ms(took), still))
    for s in held:
        s.close()


def non_readers(count=300, pipelined=4):
    ctx = tls_context()
    time.sleep(1)
    before = client.rss_kb(runner)
    held = []
    for i in range(count):
        try:
            # Clients of their own, each from an address of its own (127.0.0.2 ...),
            # beside the cap per address.
            s = connect(ctx, source="127.0.%d.%d" % (i // 250, 2 + i % 250))
            s.sendall(client.request("/metrics", HOST, RIGHT) * pipelined)
            held.append(s)
        except OSError:
            pass
    # Until the runner has written what the sockets take and holds the rest.
    peak, end = before, time.monotonic() + 10
    while time.monotonic() < end:
        peak = max(peak, client.rss_kb(runner))
        time.sleep(0.2)
    for s in held:
        s.close()
    print("%d clients pipelining %d x /metrics and never reading: runner memory %d kB -> peak %d kB (%+d kB, "
          "target under 40 MB of growth)" % (len(held), pipelined, before, peak, peak - before))


def handshake_flood(procs=2, seconds=10):
    """New TLS connections as fast as `openssl s_time` makes them (a client
    in C: Python's own handshakes cost the client more than the server)."""
    quiet, _ = kept_alive_latencies(3, every=0.02)
    flood = [subprocess.Popen(["nice", "-n", "10", "openssl", "s_time", "-connect", HOST, "-new",
                               "-time", str(seconds + 1)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True) for _ in range(procs)]
    time.sleep(0.5)
    loaded, _ = kept_alive_latencies(seconds - 1, every=0.02)
    done = 0.0
    for p in flood:
        out, _ = p.communicate(timeout=60)
        m = re.search(r"(\d+) connections in ([\d.]+)s", out)
        done += int(m.group(1)) / float(m.group(2)) if m else 0
    delay = statistics.median(loaded) - statistics.median(quiet)
    print("handshake flood (%d openssl s_time clients, %.0f handshakes a second): normal request %s against %s "
          "without; median delay %s (target under 100 ms)" % (procs, done, summary(loaded), summary(quiet),
                                                             client.ms(delay)))


password_flood()
idle_connections()
non_readers()
handshake_flood()
