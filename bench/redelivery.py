"""How long a job held by a lost worker instance waits before another takes it.

For each broker (redis-server with scripts/redis.conf, or rabbitmq-server
with scripts/rabbitmq.conf, Redis then keeping the results), on free loopback
ports: two celery worker instances of one process each; one job that waits on
its output directory's lock (held here, so that it uses no CPU); once it
runs, the instance running it is lost, and the time until the other instance
receives the job is measured from the workers' logs. --how stop freezes the
instance (SIGSTOP: its connections stay open and silent, as those of a
machine that lost power or network), --how kill ends its processes (SIGKILL:
the kernel closes their connections at once).

Redis's delay is its visibility timeout plus up to one sweep, whatever the
loss; --visibility lowers it from vantrel.queue's default so that the run
takes minutes. RabbitMQ's is the heartbeat's (--heartbeat, default
vantrel.queue's) for a frozen instance, none for a killed one. Prints one
Markdown table."""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "scripts"
WORK = ROOT / "bench" / "work" / "redelivery"


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for(condition, seconds: float, what: str):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit(f"gave up waiting for {what}")


def children(pid: int) -> list[int]:
    """Every process below `pid`."""
    parents = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError, IndexError, ValueError):
            parents[int(stat.parent.name)] = int(stat.read_text().rsplit(")", 1)[1].split()[1])
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        below = [child for child, of in parents.items() if of == parent]
        found += below
        todo += below
    return found


def stop(process: subprocess.Popen) -> None:
    family = children(process.pid)
    for pid in [process.pid, *family]:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGCONT)
    process.terminate()
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for pid in family:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def start_broker(kind: str, directory: Path, env: dict[str, str]) -> tuple[list[subprocess.Popen], str, str]:
    """The brokers' processes, the broker's URL and the result store's."""
    import kombu

    redis_port = free_port()
    results = f"redis://127.0.0.1:{redis_port}/0"
    log = open(directory / "brokers.log", "ab")
    processes = [subprocess.Popen(["redis-server", str(SCRIPTS / "redis.conf"), "--port", str(redis_port),
                                   "--dir", str(directory)], stdout=log, stderr=subprocess.STDOUT)]
    url = results
    if kind == "rabbitmq":
        from vantrel.queue import RABBITMQ_CONSUMER_TIMEOUT_MS

        port = free_port()
        processes.append(subprocess.Popen(
            [str(SCRIPTS / "rabbitmq.sh"), str(directory / "rabbitmq"), str(port), str(free_port()), str(free_port()),
             str(RABBITMQ_CONSUMER_TIMEOUT_MS)], stdout=log, stderr=subprocess.STDOUT, env=env))
        url = f"amqp://guest:guest@127.0.0.1:{port}//"

    def answers() -> bool:
        with contextlib.suppress(Exception), kombu.Connection(url, connect_timeout=1) as connection:
            connection.connect()
            return True
        return False

    wait_for(answers, 120, f"{kind} to answer")
    return processes, url, results


def measure(kind: str, how: str, settings: dict[str, str]) -> float:
    directory = Path(tempfile.mkdtemp(prefix=f"{kind}-", dir=WORK))
    env = dict(os.environ, **settings)
    brokers, url, results = start_broker(kind, directory, env)
    env.update(VANTREL_BROKER_URL=url, VANTREL_RESULT_BACKEND=results)
    from vantrel import queue

    # Imported before the broker's address was known.
    queue.app.conf.update(result_backend=results, **queue.broker_settings(url))

    workers = {}
    try:
        for name in ("first", "second"):
            with open(directory / f"{name}.log", "ab") as log:
                workers[name] = subprocess.Popen(
                    [sys.executable, "-m", "celery", "-A", "vantrel.queue", "worker", "--hostname", f"{name}@bench",
                     "--concurrency", "1", "--loglevel", "INFO", "--without-gossip", "--without-mingle"],
                    stdout=log, stderr=subprocess.STDOUT, env=env, cwd=directory)
        for name in workers:
            wait_for(lambda: queue.app.control.ping([f"{name}@bench"], timeout=1), 120, f"worker {name}")
        clip = directory / "clip.mp4"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30",
                        "-t", "1", "-pix_fmt", "yuv420p", str(clip)], check=True)
        out = directory / "out"
        with open(directory / ".out.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            job = queue.encode_package.apply_async(kwargs=dict(input=str(clip), output_dir=str(out),
                                                               renditions=["360p"]))

            def running_on() -> str | None:
                meta = job.backend.get_task_meta(job.id)
                return meta["result"]["hostname"] if meta["status"] == "STARTED" else None

            lost_name = wait_for(running_on, 120, "the job to start").split("@")[0]
            survivor = next(name for name in workers if name != lost_name)
            lost = workers[lost_name]
            for pid in [lost.pid, *children(lost.pid)]:
                os.kill(pid, signal.SIGSTOP if how == "stop" else signal.SIGKILL)
            lost_at = time.monotonic()
            received = re.compile(rf"Task vantrel.encode_package\[{job.id}\] received")
            wait_for(lambda: received.search((directory / f"{survivor}.log").read_text()), 3600,
                     "the other instance to receive the job")
            delay = time.monotonic() - lost_at
        # Let go: the copy finds the lock free and makes the package.
        stop(lost)
        outcome = job.get(timeout=300)["outcome"]
        if outcome != "encoded":
            raise SystemExit(f"the job delivered again ended {outcome}")
        return delay
    finally:
        for process in [*workers.values(), *reversed(brokers)]:
            stop(process)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--broker", choices=["redis", "rabbitmq"], action="append")
    parser.add_argument("--how", choices=["stop", "kill"], action="append")
    parser.add_argument("--visibility", type=float, default=60, help="Redis's visibility timeout, seconds")
    parser.add_argument("--heartbeat", type=float, default=None, help="RabbitMQ's heartbeat, seconds")
    options = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    rows = []
    for kind in options.broker or ["redis", "rabbitmq"]:
        for how in options.how or ["stop", "kill"]:
            settings = {"VANTREL_VISIBILITY_TIMEOUT": str(options.visibility)} if kind == "redis" else {}
            if kind == "rabbitmq" and options.heartbeat:
                settings["VANTREL_BROKER_HEARTBEAT"] = str(options.heartbeat)
            # Each measurement in a fresh interpreter: the client keeps the
            # first broker it talked to.
            one = subprocess.run([sys.executable, __file__, "--one", kind, how, repr(settings)],
                                 stdout=subprocess.PIPE, text=True)
            if one.returncode != 0:
                raise SystemExit(f"the measurement of {kind}, {how} failed")
            delay = one.stdout.strip()
            setting = ", ".join(f"{k}={v}" for k, v in settings.items()) or "defaults"
            rows.append(f"| {kind} | {'frozen (SIGSTOP)' if how == 'stop' else 'killed (SIGKILL)'} | {setting} "
                        f"| {float(delay):.1f} |")
    print("| broker | instance lost | settings | job received again after (s) |\n|---|---|---|---:|")
    print("\n".join(rows))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        import ast

        print(measure(sys.argv[2], sys.argv[3], ast.literal_eval(sys.argv[4])))
    else:
        main()
