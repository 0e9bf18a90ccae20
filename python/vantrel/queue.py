"""Encode jobs on a Celery job queue: Redis as broker and result store, or
RabbitMQ as broker with Redis as result store.

Workers, on any number of machines that share the storage of inputs and
outputs, all run

    celery -A vantrel.queue worker --concurrency N

and anything that can reach the broker submits jobs:

    from vantrel.queue import encode_package
    job = encode_package.delay("/shared/in/talk.mp4", "/shared/out/talk",
                               key_uri="talk.key", key_path="/shared/keys/talk.key")
    print(job.get()["outcome"])

Configured from the environment, read at import:

    VANTREL_BROKER_URL         the broker (default redis://127.0.0.1:6379/0;
                               amqp://USER:PASSWORD@HOST:5672// for RabbitMQ)
    VANTREL_RESULT_BACKEND     where results are kept (default: a Redis broker
                               itself, redis://127.0.0.1:6379/0 beside RabbitMQ)
    VANTREL_SOFT_TIME_LIMIT    seconds a job may run before it is stopped (default 10800)
    VANTREL_TIME_LIMIT         seconds after which its process is killed (default: soft + 60)
    VANTREL_PART_SOFT_TIME_LIMIT  seconds a split job's task may run (default 900)
    VANTREL_VISIBILITY_TIMEOUT with Redis, seconds before a task whose worker is
                               gone is delivered again (default: the part limit + 180)
    VANTREL_BROKER_HEARTBEAT   with RabbitMQ, seconds between heartbeats; a worker
                               silent for two is taken for lost (default 60)
    VANTREL_MAX_MEMORY_PER_CHILD  KiB of resident memory after which a worker
                               process is replaced once its job ended (default 2097152)

Needs the extra: pip install 'vantrel[celery]'."""

from __future__ import annotations

import logging
import math
import os
import socket
import time
from collections.abc import Callable, Iterable
from typing import Any

from celery import Celery, Task, chord, group, signals
from celery.exceptions import SoftTimeLimitExceeded
from celery.result import AsyncResult
from kombu import Exchange, Queue

from vantrel import _engine, _split
from vantrel._encode import (
    DEFAULT_RENDITIONS,
    Progress,
    _bitrates_argument,
    _flag_argument,
    _items,
    _renditions_argument,
)
from vantrel._package import (
    ALREADY_COMPLETE,
    FAILED,
    STOPPED,
    JobStopped,
    check_job,
    make_package,
    placed_result,
    stopped_result,
)

LOGGER = logging.getLogger(__name__)

_LOCAL_REDIS = "redis://127.0.0.1:6379/0"
BROKER_URL = os.environ.get("VANTREL_BROKER_URL", _LOCAL_REDIS)


def uses_rabbitmq(broker_url: str) -> bool:
    """RabbitMQ (amqp://) or Redis (redis://, the default): see the README's
    "Choosing the broker"."""
    return broker_url.partition("://")[0] in ("amqp", "amqps", "pyamqp")


# Results live under keys of their own beside a Redis queue, so one Redis
# database and one variable serve both unless said otherwise. RabbitMQ keeps
# no results a client could read later: they go to Redis all the same.
RESULT_BACKEND = os.environ.get("VANTREL_RESULT_BACKEND", _LOCAL_REDIS if uses_rabbitmq(BROKER_URL) else BROKER_URL)
# The 20-second 1080p ladder takes about 30 s on 2 cores, so three hours
# cover some six hours of such video on that machine; set it for your inputs.
SOFT_TIME_LIMIT = float(os.environ.get("VANTREL_SOFT_TIME_LIMIT", 3 * 3600))
# A stopped encode is gone within a second or two; the hard limit is only for
# a process that no longer answers at all.
TIME_LIMIT = float(os.environ.get("VANTREL_TIME_LIMIT", SOFT_TIME_LIMIT + 60))
MAX_MEMORY_PER_CHILD_KIB = int(os.environ.get("VANTREL_MAX_MEMORY_PER_CHILD", 2 * 1024 * 1024))
# A split job's tasks (the sound, a chunk, the stitch) are bounded by one
# chunk's encode, not by the title: a 30 s chunk of the 1080p ladder takes
# about a minute on 2 cores, so 15 minutes leave room for slow machines.
PART_SOFT_TIME_LIMIT = float(os.environ.get("VANTREL_PART_SOFT_TIME_LIMIT", 15 * 60))
PART_TIME_LIMIT = PART_SOFT_TIME_LIMIT + 60
# The sound and the stitch take the whole title, so their limits grow with it
# beyond the part limit, by this many seconds per second of title: the sound
# pass took 0.043 s and the stitch 0.007 s per second of a 1080p title on one
# core (bench/queue.sh split), and ten times that leaves room for slow
# machines. Never beyond the whole-title limit, which bounds every task.
SOUND_SECONDS_PER_SECOND = 0.5
STITCH_SECONDS_PER_SECOND = 0.1
# Redis hands an unacknowledged task to another worker once this has passed
# since it was delivered, whether or not its worker still runs it: a task
# whose worker machine is gone waits this long, plus one sweep for such tasks
# (RESTORE_SWEEP_SECONDS). Longer than any part of a split job may run, so a
# lost machine costs a split job minutes. A title encoded whole may run for
# longer: past this timeout it is delivered again to a second worker, whose
# copy waits for the output directory's lock and then finds the package
# complete (or makes it, should the first have failed), holding that worker
# process meanwhile. Raise it (VANTREL_VISIBILITY_TIMEOUT) where long titles
# that cannot be split are common.
VISIBILITY_TIMEOUT = float(os.environ.get("VANTREL_VISIBILITY_TIMEOUT", PART_TIME_LIMIT + 120))
RESTORE_SWEEP_SECONDS = max(1, min(10, int(VISIBILITY_TIMEOUT // 4)))
# How often a job whose worker process died is sent again before it is
# given up as failed: an input that kills its process every time must not
# take down every worker in turn, forever.
RETRIES_ON_WORKER_LOST = 3
QUEUE = "vantrel"
# With RabbitMQ: heartbeats on every connection, so that the broker takes a
# worker that went silent (its machine lost, its network cut) for gone after
# two missed ones and delivers its unacknowledged tasks again, within minutes
# and whatever those tasks' length.
BROKER_HEARTBEAT = float(os.environ.get("VANTREL_BROKER_HEARTBEAT", 60))
# RabbitMQ closes the channel of a consumer that holds an unacknowledged task
# longer than its consumer_timeout (30 min by default) and delivers the task
# again: with late acknowledgement that would hand every long encode out
# twice. So the broker's timeout (a setting of the server, which
# scripts/cluster.sh and the tests write into its configuration from here)
# lies above the longest hard limit of any task, with five minutes to spare.
RABBITMQ_CONSUMER_TIMEOUT_MS = int((max(TIME_LIMIT, PART_TIME_LIMIT) + 300) * 1000)

# FFmpeg's AV_LOG_WARNING: the encoders' information lines stay out of the
# worker's log; the engine's own lines come through the "vantrel" logger.
AV_LOG_WARNING = 24

app = Celery("vantrel")
app.conf.update(
    result_backend=RESULT_BACKEND,
    # Jobs of other applications on the same broker go elsewhere.
    task_default_queue=QUEUE,
    # Plain data only: a pickled message could run code in every worker.
    task_serializer="json",
    result_serializer="json",
    accept_content=["json"],
    # A job is acknowledged when it ended, not when it was taken, so that a
    # job whose worker dies on the way is still in the broker.
    task_acks_late=True,
    # ... and when the worker process running it dies (killed, out of memory,
    # a crash), the job is sent again rather than acknowledged as failed:
    # retried, at most RETRIES_ON_WORKER_LOST times ...
    task_retry_on_worker_lost=True,
    # ... or, should sending the retry fail, put back into the queue as it is.
    task_reject_on_worker_lost=True,
    # One job per process, taken only when the process is free: an encode
    # keeps its process busy for minutes, and a job reserved behind it would
    # wait there while another worker sat idle (with Redis, see
    # broker_settings; RabbitMQ's prefetch count is then one per process).
    worker_prefetch_multiplier=1,
    # The prefork pool runs each job in a process of its own, one at a time,
    # and delivers the soft time limit as a signal to that process's main
    # thread, where encode() waits for its job and stops it.
    worker_pool="prefork",
    # One job at a time per machine unless --concurrency says otherwise: each
    # job at once costs its own memory (about 0.9 GiB for the 1080p ladder). An
    # encode keeps every core busy for most of its time (a thread per
    # rendition, each encoder with threads of its own); a second process
    # fills in one job's serial parts with another's encoding (36% more jobs
    # per hour on 2 cores, as bench/queue.sh measured).
    worker_concurrency=1,
    # The soft limit raises in the job, which stops the encode and removes its
    # files; the job then reports that it was stopped.
    task_soft_time_limit=SOFT_TIME_LIMIT,
    # The hard limit kills the process, should it not answer the soft one.
    # Such a job is failed, not retried.
    task_time_limit=TIME_LIMIT,
    # Checked after each job: a process that kept more than this (the 1080p
    # ladder peaks at about 0.9 GiB) is replaced by a fresh one before its
    # next job, so that memory a job leaked or fragmented is not carried on.
    worker_max_memory_per_child=MAX_MEMORY_PER_CHILD_KIB,
    # The STARTED state, with the worker's host name and process id: a client
    # sees which jobs run and where.
    task_track_started=True,
    # Workers started before the broker wait for it.
    broker_connection_retry_on_startup=True,
    # The queue and its messages outlive a restart of the broker: a durable
    # queue, persistent messages (RabbitMQ writes them to disk; Redis keeps
    # its append-only file, scripts/redis.conf).
    task_queues=(Queue(QUEUE, Exchange(QUEUE), routing_key=QUEUE, durable=True),),
    task_default_delivery_mode="persistent",
)


def broker_settings(broker_url: str) -> dict[str, Any]:
    """The settings that depend on which broker `broker_url` names."""
    if uses_rabbitmq(broker_url):
        return dict(
            broker_url=broker_url,
            # Publisher confirms: a submit returns only once the broker has
            # taken the job (written it to disk, as a persistent message),
            # so a job the client believes submitted is never lost to a
            # broker that fails just then.
            broker_transport_options={"confirm_publish": True},
            broker_heartbeat=BROKER_HEARTBEAT,
            # A worker whose connection broke can no longer acknowledge what
            # it runs: RabbitMQ has given those tasks to another worker. So
            # it stops them rather than have one title encoded twice at once.
            worker_cancel_long_running_tasks_on_connection_loss=True,
            # Redis's switch only.
            worker_disable_prefetch=False,
        )
    return dict(
        broker_url=broker_url,
        broker_transport_options={
            "visibility_timeout": VISIBILITY_TIMEOUT,
            # Every worker looks for tasks past their timeout this often.
            "unacked_restore_interval": RESTORE_SWEEP_SECONDS,
            "unacked_restore_throttle": 1,
        },
        # Redis does not take back what a broken connection held: the
        # visibility timeout does, so a running task goes on.
        worker_cancel_long_running_tasks_on_connection_loss=False,
        # A job is fetched only for a free process (a switch of Celery's
        # Redis transport).
        worker_disable_prefetch=True,
    )


app.conf.update(broker_settings(BROKER_URL))


@signals.worker_process_init.connect
def _quiet_library_log(**_: object) -> None:
    _engine.set_library_log_level(AV_LOG_WARNING)


def submit(
    input: str,
    output_dir: str,
    *,
    renditions: Iterable[str] = DEFAULT_RENDITIONS,
    bitrates: Iterable[int] | None = None,
    key_info: str | None = None,
    key_uri: str | None = None,
    key_path: str | None = None,
    upscale: bool = False,
    subtitles: Iterable[str | tuple[str, str]] = (),
    chunk_seconds: float | None = None,
) -> AsyncResult:
    """Submits a job that may be split: its get() returns encode_package's
    result with "chunks" (each chunk's start and end in seconds and the worker
    process that encoded it, empty when the title was encoded whole) and
    "split" ("chunks", or why the title was encoded whole). `chunk_seconds`
    None splits titles longer than about three chunks of the default length,
    0 never splits; chunks are whole segments long. `subtitles` are subtitle
    files as encode() takes them, paths the workers can read.

    Raises TypeError or ValueError for arguments that no worker could take;
    the plan task checks the files (the key, OUTPUT_DIR) before any chunk."""
    for name, path in (("input", input), ("output_dir", output_dir), ("key_info", key_info),
                       ("key_uri", key_uri), ("key_path", key_path)):
        if path is not None and not isinstance(path, str):
            raise TypeError(f"{name} must be a str (the job travels as JSON), not {type(path).__name__}")
    if key_info is not None and (key_uri is not None or key_path is not None):
        raise ValueError("give key_info, or key_uri and key_path, not both")
    if chunk_seconds is not None:
        if isinstance(chunk_seconds, bool) or not isinstance(chunk_seconds, (int, float)):
            raise TypeError(f"chunk_seconds must be a number or None, not {type(chunk_seconds).__name__}")
        if not (math.isfinite(chunk_seconds) and chunk_seconds >= 0):
            raise ValueError(f"chunk_seconds must be 0 or more seconds, not {chunk_seconds}")
    return plan_package.apply_async(
        kwargs={
            "input": input,
            "output_dir": output_dir,
            "renditions": _renditions_argument(renditions),
            "bitrates": None if bitrates is None else _bitrates_argument(bitrates),
            "key_info": key_info,
            "key_uri": key_uri,
            "key_path": key_path,
            "upscale": _flag_argument("upscale", upscale),
            "subtitles": _sidecars_argument(subtitles),
            "chunk_seconds": chunk_seconds,
        }
    )


def _sidecars_argument(subtitles: object) -> list[str | list[str]]:
    """The subtitle files as the job carries them: each a str path, or a
    [path, language] pair; the workers check that they can read them."""
    sidecars: list[str | list[str]] = []
    for item in _items("subtitles", subtitles, "paths or (path, language) pairs"):
        path, language = (item if isinstance(item, (tuple, list)) and len(item) == 2 else (item, None))
        if not isinstance(path, str) or not (language is None or isinstance(language, str)):
            raise TypeError(f"subtitle files travel as str paths, or (str, str) pairs with their language, not {item!r}")
        sidecars.append(path if language is None else [path, language])
    return sidecars


# In the result store while a job is being stopped: why.
_STOP_KEY = "vantrel-stop-"


def revoke(job_id: str) -> None:
    """Stops a submitted job (split or whole, queued or running): each of its
    tasks finds it stopped when it starts, and a running encode stops within a
    second, removing its files. The job's result then has "outcome"
    "stopped". A stitch already muxing finishes."""
    app.backend.set(_STOP_KEY + job_id, "stopped by vantrel.queue.revoke")


def _stop_reason(job_id: str | None) -> str | None:
    stored = app.backend.get(_STOP_KEY + job_id) if job_id else None
    return stored.decode() if isinstance(stored, bytes) else stored


def _stop_watch(job_id: str | None) -> Callable[[Progress], None]:
    """encode()'s progress call for a job's encode: stops it once the job is revoked."""

    def watch(_: Progress) -> None:
        reason = _stop_reason(job_id)
        if reason is not None:
            raise JobStopped(reason)

    return watch


def _limits(seconds_per_second: float, title_seconds: float) -> dict[str, float]:
    """A task's time limits for one that grows with the title."""
    soft = max(PART_SOFT_TIME_LIMIT, min(SOFT_TIME_LIMIT, PART_SOFT_TIME_LIMIT + seconds_per_second * title_seconds))
    return {"soft_time_limit": soft, "time_limit": soft + 60}


def _limit_text(task: Task, default: float) -> str:
    limit = (task.request.timelimit or (None, None))[1] or default
    return f"stopped by its time limit of {limit:g} s; no files were left"


# The tasks of a split job; a chunk's bounded by one chunk's encode, the
# sound's and the stitch's set by the plan from the title's duration.
_PART_TASK: dict[str, Any] = dict(
    bind=True,
    max_retries=RETRIES_ON_WORKER_LOST,
    default_retry_delay=0,
    soft_time_limit=PART_SOFT_TIME_LIMIT,
    time_limit=PART_TIME_LIMIT,
)


@app.task(bind=True, name="vantrel.plan_package", max_retries=RETRIES_ON_WORKER_LOST, default_retry_delay=0)
def plan_package(self: Task, input: str, output_dir: str, chunk_seconds: float | None = None, **package: Any) -> Any:
    """Checks the job, then splits the title into a chord, the sound and one
    task per chunk, then the stitch, which takes this task's place (its
    result is the job's); a title that cannot or need not be split is
    encoded here, whole."""
    started_at = time.time()
    job_id = self.request.id
    reason = _stop_reason(job_id)
    if reason is not None:
        return _job_result(self, stopped_result(output_dir, 0.0, reason), started_at, split="not begun", chunks=[])
    # Refused here, before any chunk: wrong arguments, a key that cannot be
    # used, an OUTPUT_DIR that holds anything but this job's package.
    names = ("renditions", "bitrates", "upscale", "key_info", "key_uri", "key_path", "subtitles")
    checked = check_job(output_dir, **{name: package[name] for name in names if name in package})
    done = placed_result(checked.final, input, checked.planned, checked.sidecars)
    if done is not None:
        return _job_result(self, done, started_at, split="not begun: already complete", chunks=[])
    plan = _split.plan_split(input, chunk_seconds, checked.sidecars)
    if plan.unsplittable:
        result = _encode_whole(self, input, output_dir, **package)
        return {**result, "split": f"encoded whole: {plan.unsplittable}", "chunks": []}
    work_dir = _split.work_directory(output_dir, job_id)
    os.makedirs(work_dir, exist_ok=True)
    picture_options = {k: package.get(k) for k in ("renditions", "bitrates", "upscale")}
    # Named after the job, so that its tasks read as its own in the worker's log.
    parts = group(
        encode_sound.si(input, work_dir, plan.title, job_id).set(
            task_id=f"{job_id}-sound", **_limits(SOUND_SECONDS_PER_SECOND, plan.seconds)
        ),
        *(
            encode_chunk.si(input, work_dir, window, plan.title, job_id, **picture_options).set(
                task_id=f"{job_id}-chunk-{window[0]}"
            )
            for window in plan.windows
        ),
    )
    body = stitch_package.s(
        input, output_dir, work_dir, plan.frame_rate, plan.title, started_at=started_at, **package
    ).set(**_limits(STITCH_SECONDS_PER_SECOND, plan.seconds))
    raise self.replace(chord(parts, body.on_error(discard_work.si(work_dir))))


def _run_part(self: Task, work_dir: str, job_id: str, what: str,
              make: Callable[[Callable[[], str | None]], dict[str, Any]]) -> dict[str, Any]:
    """A part's record, its time limit and a stop of the job included."""
    try:
        return _split.run_part(work_dir, lambda: make(lambda: _stop_reason(job_id)))
    except SoftTimeLimitExceeded:
        return _split.note_end(work_dir, f"{what}: {_limit_text(self, PART_SOFT_TIME_LIMIT)}", stopped=True)


@app.task(name="vantrel.encode_sound", **_PART_TASK)
def encode_sound(self: Task, input: str, work_dir: str, title: dict[str, Any], job_id: str = "") -> dict[str, Any]:
    return _run_part(
        self, work_dir, job_id, "the sound", lambda stop: _split.encode_sound(input, work_dir, title, stop)
    )


@app.task(name="vantrel.encode_chunk", **_PART_TASK)
def encode_chunk(
    self: Task,
    input: str,
    work_dir: str,
    window: list[int],
    title: dict[str, Any],
    job_id: str = "",
    renditions: Iterable[str] = DEFAULT_RENDITIONS,
    bitrates: Iterable[int] | None = None,
    upscale: bool = False,
) -> dict[str, Any]:
    # The node and the process: two processes of one node may share its chunks.
    worker = f"{self.request.hostname or socket.gethostname()} pid {os.getpid()}"
    first, end, seek_position = window
    return _run_part(
        self, work_dir, job_id, f"the chunk from {first} to {end}",
        lambda stop: _split.encode_chunk(
            input, work_dir, (first, end, seek_position), renditions, bitrates, upscale, worker, title, stop
        ),
    )


@app.task(name="vantrel.stitch_package", **_PART_TASK)
def stitch_package(
    self: Task, parts: list[dict[str, Any]], input: str, output_dir: str, work_dir: str, frame_rate: float,
    title: dict[str, Any], started_at: float | None = None, **package: Any,
) -> dict[str, Any]:
    """Muxes the parts into the package and places it; the work directory
    goes once the package is placed or cannot be made. The result is the
    job's: its time from the plan on, every part's failure or stop."""
    started_at = started_at or time.time()
    try:
        ended = _split.noted_end(work_dir) if any("failed" in part for part in parts) else None
        reason = _stop_reason(self.request.id)
        if ended is None and reason is not None:
            ended = {"failed": reason, "stopped": True}
        if ended is not None:
            result = stopped_result(output_dir, 0.0, ended["failed"], STOPPED if ended["stopped"] else FAILED)
        else:
            try:
                result = _split.stitch(input, output_dir, work_dir, parts, title, **package)
            except SoftTimeLimitExceeded:
                result = stopped_result(output_dir, 0.0, f"the stitch: {_limit_text(self, PART_SOFT_TIME_LIMIT)}")
    finally:
        _split.discard_work(work_dir)
    chunks = [
        {
            "start": part["start"] / frame_rate,
            "end": None if part["end"] < 0 else part["end"] / frame_rate,
            "worker": part["worker"],
        }
        for part in sorted((p for p in parts if "start" in p), key=lambda p: p["start"])
    ]
    return _job_result(self, result, started_at, split="chunks", chunks=chunks)


def _job_result(self: Task, result: dict[str, Any], started_at: float, **split: Any) -> dict[str, Any]:
    """The job's result as its client gets it, its time counted from `started_at`."""
    if result["outcome"] in (FAILED, STOPPED):
        # Celery logs the task as succeeded whatever the outcome: the log
        # must still show the jobs that made no package, and why.
        LOGGER.warning("job %s %s: %s", self.request.id, result["outcome"], _reason(result))
    finished_at = time.time()
    elapsed = 0.0 if result["outcome"] == ALREADY_COMPLETE else finished_at - started_at
    return {**result, **split, "elapsed": elapsed, "started_at": started_at, "finished_at": finished_at}


@app.task(name="vantrel.discard_work")
def discard_work(work_dir: str) -> None:
    """A part failed: the job is over and its intermediates go."""
    _split.discard_work(work_dir)


@app.task(
    bind=True,
    name="vantrel.encode_package",
    max_retries=RETRIES_ON_WORKER_LOST,
    # A job sent again after its worker died may start at once.
    default_retry_delay=0,
)
def encode_package(
    self: Task,
    input: str,
    output_dir: str,
    renditions: Iterable[str] = DEFAULT_RENDITIONS,
    bitrates: Iterable[int] | None = None,
    key_info: str | None = None,
    key_uri: str | None = None,
    key_path: str | None = None,
    upscale: bool = False,
    subtitles: Iterable[str | list[str]] = (),
) -> dict[str, Any]:
    """Encodes `input` into OUTPUT_DIR/master.m3u8, whole or not at all.

    Paths must mean the same on every worker (absolute, on shared storage).
    The key: `key_info`, a key info file, or `key_uri` and `key_path`, for a
    fresh key made at `key_path`, outside OUTPUT_DIR. `upscale` makes every
    requested rendition, and `subtitles` are subtitle files, as encode() takes
    them.

    Returns EncodeResult.to_dict() with "outcome" ("encoded", "already
    complete", "failed" or "stopped"), "output_dir", and "started_at" and
    "finished_at" (the worker's clock, seconds since the epoch) added."""
    return _encode_whole(
        self,
        input,
        output_dir,
        renditions=renditions,
        bitrates=bitrates,
        key_info=key_info,
        key_uri=key_uri,
        key_path=key_path,
        upscale=upscale,
        subtitles=subtitles,
    )


def _encode_whole(self: Task, input: str, output_dir: str, **package: Any) -> dict[str, Any]:
    started_at = time.time()
    try:
        result = make_package(input, output_dir, progress=_stop_watch(self.request.id), **package)
    except SoftTimeLimitExceeded:
        result = stopped_result(output_dir, time.time() - started_at, _limit_text(self, SOFT_TIME_LIMIT))
    except JobStopped as stop:
        result = stopped_result(output_dir, time.time() - started_at, f"{stop}; no files were left")
    return _job_result(self, result, started_at)


def _reason(result: dict[str, Any]) -> str:
    failures = [
        f"{r['name']}: {r['error']['step']}: {r['error']['message']}" for r in result["renditions"] if r["error"]
    ]
    return "; ".join(filter(None, [result["error"], *failures])) or "no reason given"
