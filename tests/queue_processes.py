"""The job queue's processes for the tests: a redis-server and a
rabbitmq-server on free loopback ports with the project's configuration, and
celery worker nodes, each started here and stopped by its process id; and the
session's broker (Redis unless a test asks for both with BROKERS), the
module's worker and a test's output directory as fixtures, shared by every
module through conftest."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import kombu
import pytest

from conftest import TOOL_ENV
from vantrel import queue

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
NODE = "test@vantrel"
# For a test of what both brokers promise alike:
# @pytest.mark.parametrize("broker", BROKERS, indirect=True).
BROKERS = ["redis", "rabbitmq"]
WORKER_PROCESSES = 2
# Generous: jobs share two cores with whatever else the machine runs.
JOB_SECONDS = 240
START_SECONDS = 60
VISIBILITY_SECONDS_IGNORED = 3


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
    raise AssertionError(f"gave up waiting for {what}")


def process_start(pid: int) -> int | None:
    """The kernel's start time of `pid`, which tells it from a later process given the same id."""
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def descendants(pid: int) -> list[tuple[int, int | None]]:
    """(pid, start time) of every process below `pid`."""
    children: dict[int, list[int]] = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError, IndexError, ValueError):
            children.setdefault(int(stat.read_text().rsplit(")", 1)[1].split()[1]), []).append(int(stat.parent.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append((child, process_start(child)))
            todo.append(child)
    return found


def stop_process(process: subprocess.Popen, grace: float = 20) -> None:
    """SIGTERM, then SIGKILL after `grace` seconds; then SIGKILL to whatever
    it had started that outlived it (only the very processes seen before)."""
    family = descendants(process.pid)
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for pid, started in family:
        if started is not None and process_start(pid) == started:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def answers(url: str) -> bool:
    """Whether the broker at `url` takes a connection now."""
    with contextlib.suppress(Exception), kombu.Connection(url, connect_timeout=1) as connection:
        connection.connect()
        return True
    return False


class Broker:
    """A broker server on a free loopback port, its data in `directory`, run
    as the project's scripts run it; stopped and started again on the same
    data, as a restarted machine would."""

    kind = ""

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.port = free_port()
        self.process: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        raise NotImplementedError

    def command(self) -> tuple[list[str], dict[str, str]]:
        raise NotImplementedError

    def queued(self, name: str) -> int:
        """How many messages wait in the queue `name`."""
        with kombu.Connection(self.url) as connection:
            return connection.default_channel.queue_declare(name, passive=True).message_count

    def start(self) -> None:
        command, env = self.command()
        with open(self.directory / f"{self.kind}.log", "ab") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env)
        wait_for(lambda: answers(self.url), START_SECONDS, f"{self.kind} to answer")

    def stop(self) -> None:
        if self.process is not None:
            stop_process(self.process)
            self.process = None

    def restart(self) -> None:
        self.stop()
        self.start()


class RedisServer(Broker):
    """redis-server with scripts/redis.conf."""

    kind = "redis"

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def command(self) -> tuple[list[str], dict[str, str]]:
        return ["redis-server", str(SCRIPTS / "redis.conf"), "--port", str(self.port), "--dir",
                str(self.directory)], TOOL_ENV


class RabbitServer(Broker):
    """rabbitmq-server with scripts/rabbitmq.conf, as scripts/rabbitmq.sh
    starts it (its own port mapper included); Redis keeps the results."""

    kind = "rabbitmq"

    def __init__(self, directory: Path) -> None:
        super().__init__(directory)
        self.dist_port, self.epmd_port = free_port(), free_port()

    @property
    def url(self) -> str:
        return f"amqp://guest:guest@127.0.0.1:{self.port}//"

    def command(self) -> tuple[list[str], dict[str, str]]:
        return [str(SCRIPTS / "rabbitmq.sh"), str(self.directory), str(self.port), str(self.dist_port),
                str(self.epmd_port), str(queue.RABBITMQ_CONSUMER_TIMEOUT_MS)], TOOL_ENV


class Worker:
    """One celery worker node, with WORKER_PROCESSES pool processes unless told otherwise."""

    def __init__(self, directory: Path, broker: Broker, node: str = NODE, processes: int = WORKER_PROCESSES,
                 **settings: str) -> None:
        env = dict(TOOL_ENV, VANTREL_BROKER_URL=broker.url, VANTREL_RESULT_BACKEND=queue.app.conf.result_backend,
                   **settings)
        self.node = node
        self.log = directory / "worker.log"
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "celery", "-A", "vantrel.queue", "worker", "--hostname", node,
                 "--concurrency", str(processes), "--loglevel", "INFO",
                 "--without-gossip", "--without-mingle", "--without-heartbeat"],
                stdout=log, stderr=subprocess.STDOUT, cwd=directory, env=env,
            )
        try:
            wait_for(lambda: queue.app.control.ping([node], timeout=1), START_SECONDS, "the worker to answer")
        except BaseException:
            stop_process(self.process)
            raise

    def pool_processes(self) -> list[int]:
        stats = queue.app.control.inspect([self.node], timeout=5).stats()
        return sorted(stats[self.node]["pool"]["processes"])

    def consume(self, name: str) -> None:
        def added() -> list:
            # After a broker restart the client's pooled connection is
            # found closed once, and the worker needs a moment to reconnect.
            with contextlib.suppress(Exception):
                return queue.app.control.add_consumer(name, destination=[self.node], reply=True, timeout=1)
            return []

        wait_for(added, START_SECONDS, f"the worker to take queue {name}")


def _server(kind: type[Broker], tmp_path_factory: pytest.TempPathFactory):
    if shutil.which(f"{kind.kind}-server") is None:
        pytest.fail(f"{kind.kind}-server is needed for the queue tests (./scripts/test.sh installs it)")
    server = kind(tmp_path_factory.mktemp(kind.kind))
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory: pytest.TempPathFactory):
    yield from _server(RedisServer, tmp_path_factory)


@pytest.fixture(scope="session")
def rabbitmq_server(tmp_path_factory: pytest.TempPathFactory):
    yield from _server(RabbitServer, tmp_path_factory)


def point_client_at(url: str) -> None:
    """The client's application talks to the broker at `url` from now on: its
    pooled connections are dropped, and with them the helpers that keep the
    first broker's transport for as long as the process lives (the messages'
    producers, the remote control's mailbox)."""
    queue.app.close()
    for helper in ("amqp", "control"):
        queue.app.__dict__.pop(helper, None)
    queue.app.conf.update(**queue.broker_settings(url))


# Each server starts once for the session, and the client is pointed at the
# broker of the tests that run now. Results stay in the one Redis whatever
# the broker.
@pytest.fixture(scope="session", params=["redis"])
def broker(request: pytest.FixtureRequest, redis_server: RedisServer):
    server = redis_server if request.param == "redis" else request.getfixturevalue(f"{request.param}_server")
    queue.app.conf.update(result_backend=redis_server.url)
    point_client_at(server.url)
    try:
        yield server
    finally:
        queue.app.close()


@pytest.fixture(scope="module")
def worker(broker: Broker, tmp_path_factory: pytest.TempPathFactory):
    # Redis's visibility timeout, short enough that tasks outlive it: with
    # RabbitMQ it must make no difference.
    settings = {"VANTREL_VISIBILITY_TIMEOUT": str(VISIBILITY_SECONDS_IGNORED)} if broker.kind == "rabbitmq" else {}
    worker = Worker(tmp_path_factory.mktemp("worker"), broker, **settings)
    try:
        yield worker
    finally:
        stop_process(worker.process)


@pytest.fixture
def outputs(tmp_path: Path) -> Path:
    (tmp_path / "out" / "keys").mkdir(parents=True)
    return tmp_path / "out"
