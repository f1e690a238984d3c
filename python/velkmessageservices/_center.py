# SPDX-License-Identifier: Apache-2.0
"""The shared center, for asyncio and for scripts."""

import asyncio
import dataclasses
import itertools
from typing import Callable, Dict, Optional

from . import _native as n
from ._convert import to_python


@dataclasses.dataclass(frozen=True)
class Result:
    """What became of one request, copied out of the library's borrowed result.

    outcome: the outcome's name, as velk_outcome_name and velkctl print it
        ("answered", "answered without dictionary", "no agent", "agent went
        away", "disconnected by caller", "timed out", "error reply",
        "unexpected reply", "agent refused", "not sent").
    dictionary: the request kind's dictionary (routing or expire state) as
        a dict, for "answered"; None otherwise.
    callback_interval: the agent's interval in seconds, for both answered
        outcomes; 0.0 otherwise.
    error_description: why it failed, as the library's warning says; None
        for answers, and where there is nothing to say.
    """

    outcome: str
    dictionary: Optional[dict]
    callback_interval: float
    error_description: Optional[str]

    @property
    def answered(self) -> bool:
        return self.outcome == "answered"


# The requests whose result has not come yet, by the token handed to C as
# the request's context. A token is a plain number, so that nothing the C
# side holds can outlive what it names: the entry goes when the result comes.
_pending: Dict[int, Callable[[Result], None]] = {}
_tokens = itertools.count(1)
# Results that came for no pending request: the library calls each request's
# function exactly once, so this stays 0.
_stray_results = 0


def _on_done(context, result_pointer):
    # On the main queue's thread: the loop's (or the script's, inside a
    # blocking call), or inside the request call itself for "no agent".
    # Everything the result borrows is copied before returning.
    global _stray_results
    r = result_pointer.contents
    result = Result(
        outcome=n.velk_outcome_name(r.outcome).decode("ascii"),
        dictionary=to_python(r.dictionary) if r.dictionary else None,
        callback_interval=r.callback_interval,
        error_description=r.error_description.decode("utf-8", "replace") if r.error_description else None,
    )
    deliver = _pending.pop(context or 0, None)
    if deliver is None:
        _stray_results += 1
        return
    deliver(result)


# Kept for the life of the process: the library may call it at any time.
_DONE = n.DONE(_on_done)

# The event loop that watches the main queue's descriptor, and how often it
# has found work there. One loop at a time: the main queue has one thread.
_watching: Optional[asyncio.AbstractEventLoop] = None
_dispatches = 0


def _dispatch():
    global _dispatches
    _dispatches += 1
    n.lumo_main_queue_dispatch()


def _watch(loop):
    """Has `loop` run the main queue: a reader on its descriptor, which is
    readable only while the queue has work, so an idle loop stays idle."""
    global _watching
    if _watching is loop:
        return
    if _watching is not None and not _watching.is_closed():
        if _watching.is_running():
            raise RuntimeError("the main queue is already run by another event loop")
        _watching.remove_reader(n.lumo_main_queue_get_fd())
    loop.add_reader(n.lumo_main_queue_get_fd(), _dispatch)
    _watching = loop


def _text(value, what):
    if value is None or isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError(f"{what} must be str, bytes or None, not {type(value).__name__}")


def _error_code(error):
    if not isinstance(error, int) or isinstance(error, bool) or not 0 <= error <= 0xFFFFFFFF:
        raise ValueError(f"error must be an unsigned 32-bit integer, not {error!r}")
    return error


class Center:
    """The process's shared center (VelkMessageServicesCenter::sharedInstance).

    Every Center of a process stands for the same one, with its one
    connection to the agent. Use it from one thread: the thread that runs the
    asyncio loop the coroutines are awaited on, or the script's thread for
    the blocking forms.

        async def main():
            center = velkmessageservices.Center()
            result = await center.route(guid="6F9619FF-...", chat="chat-0F3B7C2E")
            if result.answered:
                print(result.dictionary, result.callback_interval)

    The coroutines have the running loop watch the main queue's descriptor
    (loop.add_reader): no thread, no polling. A request is never retried,
    timed out or cancelled by the library: its result comes once, through
    the outcome. Cancelling the task that awaits it only stops the waiting;
    the result still comes, and is dropped.
    """

    # ---- asyncio

    async def route(self, guid=None, chat=None, error=0) -> Result:
        """Routing: in general with no arguments, else for the message `guid`
        in the chat `chat` (either may be None) with the caller's `error`."""
        start = self._routing(guid, chat, error)
        return await self._await(start)

    async def expire(self, guid=None) -> Result:
        """The expire state: in general, or of the message `guid`."""
        start = self._expire_state(guid)
        return await self._await(start)

    # ---- scripts

    def route_blocking(self, guid=None, chat=None, error=0, timeout=30.0) -> Result:
        """route(), running the main queue until its result comes; TimeoutError
        after `timeout` seconds (the result, when it comes, is dropped)."""
        return self._block(self._routing(guid, chat, error), timeout)

    def expire_blocking(self, guid=None, timeout=30.0) -> Result:
        """expire(), as route_blocking() runs route()."""
        return self._block(self._expire_state(guid), timeout)

    # ---- both

    def disconnect(self) -> None:
        """Closes the connection to the agent; the requests in flight end with
        "disconnected by caller". The next request connects again."""
        n.velk_disconnect()

    def wait_for_results(self, timeout=30.0) -> bool:
        """Runs the main queue until no request is in flight (their results
        dropped, where nobody waits for them any more), for at most `timeout`
        seconds; whether none is left. For scripts, as the blocking forms."""
        self._refuse_inside_running_loop()
        condition = n.CONDITION(lambda _context: not _pending)
        return bool(n.lumo_main_queue_run_until_f(None, condition, float(timeout)))

    @property
    def in_flight(self) -> int:
        """Requests made whose result has not come yet (cancelled or given up
        ones included: their result still comes)."""
        return len(_pending)

    # ---- inside

    @staticmethod
    def _routing(guid, chat, error):
        guid, chat, error = _text(guid, "guid"), _text(chat, "chat"), _error_code(error)
        if guid is None and chat is None and error == 0:
            return lambda token: n.velk_request_routing(token, _DONE)
        return lambda token: n.velk_request_routing_for_message_guid(guid, chat, error, token, _DONE)

    @staticmethod
    def _expire_state(guid):
        guid = _text(guid, "guid")
        if guid is None:
            return lambda token: n.velk_request_expire_state(token, _DONE)
        return lambda token: n.velk_request_expire_state_for_message_guid(guid, token, _DONE)

    @staticmethod
    def _send(start, deliver):
        token = next(_tokens)
        _pending[token] = deliver
        start(token)

    async def _await(self, start):
        loop = asyncio.get_running_loop()
        _watch(loop)
        future = loop.create_future()

        def deliver(result):
            # A cancelled wait: the result is dropped.
            if not future.done():
                future.set_result(result)

        self._send(start, deliver)
        return await future

    @staticmethod
    def _refuse_inside_running_loop():
        if _watching is not None and not _watching.is_closed() and _watching.is_running():
            raise RuntimeError("an event loop runs the main queue: await route() or expire() on it")

    def _block(self, start, timeout):
        self._refuse_inside_running_loop()
        box = []
        self._send(start, box.append)
        condition = n.CONDITION(lambda _context: bool(box))
        if not n.lumo_main_queue_run_until_f(None, condition, float(timeout)):
            raise TimeoutError(f"no result within {timeout} s")
        return box[0]
