# SPDX-License-Identifier: Apache-2.0
"""velkmessageservices against a real VelkMessageServicesAgent: answers,
no agent, the agent killed or silent with requests in flight, a reply
timeout, cancelled waits, and an event loop left idle once answered."""

import asyncio
import json
import select
import selectors
import threading

import pytest

import velkmessageservices
from velkmessageservices import _center, _native
from conftest import EVERY_KIND, HANG_GUARD_SECONDS, MESSAGE_OF_EVERY_KIND, SERVICE_DIR, run_python


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, HANG_GUARD_SECONDS))


async def until(condition):
    """Lets the loop run until `condition` holds (bounded by the hang guard)."""
    loop = asyncio.get_running_loop()
    give_up = loop.time() + HANG_GUARD_SECONDS
    while not condition() and loop.time() < give_up:
        await asyncio.sleep(0.01)
    return condition()


def test_a_burst_of_concurrent_awaits_is_answered_each_once(agent):
    center = velkmessageservices.Center()
    strays = _center._stray_results

    async def burst():
        asks = []
        for i in range(150):
            asks.append(center.route())
            asks.append(center.route(guid=f"m-{i}", chat="chat-0F3B7C2E", error=i))
            asks.append(center.expire(guid=f"m-{i}") if i % 2 else center.expire())
        waits = [asyncio.ensure_future(ask) for ask in asks]
        await asyncio.sleep(0)
        # In flight, and the loop runs the main queue itself: no thread.
        assert center.in_flight == len(waits)
        assert threading.active_count() == 1
        return await asyncio.gather(*waits)

    results = run(burst())
    assert len(results) == 450
    for i in range(150):
        general, in_chat, expire = results[3 * i:3 * i + 3]
        assert (general.outcome, general.callback_interval) == ("answered", 300.0)
        assert general.dictionary == {"__kVelkMessageServicesServiceKey": "default"}
        assert (in_chat.outcome, in_chat.callback_interval) == ("answered", 60.0)
        assert in_chat.dictionary == {"__kVelkMessageServicesServiceKey": "relay"}
        assert (expire.outcome, expire.callback_interval) == ("answered", 3600.0)
        assert expire.dictionary == {"__kVelkMessageServicesExpireStateKey": 0}
        assert general.error_description is None and general.answered
    assert center.in_flight == 0
    assert _center._stray_results == strays


def test_every_kind_of_value_reaches_python(agent):
    center = velkmessageservices.Center()
    result = run(center.route(guid=MESSAGE_OF_EVERY_KIND))
    assert result.outcome == "answered"
    assert result.callback_interval == 10.0
    assert result.dictionary == EVERY_KIND
    # In the policy's order, as the agent sent it.
    assert list(result.dictionary) == list(EVERY_KIND)
    assert type(result.dictionary["negative"]) is int and type(result.dictionary["fraction"]) is float

    without = center.route_blocking(guid="without-dictionary")
    assert (without.outcome, without.dictionary, without.callback_interval) == \
        ("answered without dictionary", None, -5.0)


def test_no_agent_is_heard_at_once_from_both_forms():
    center = velkmessageservices.Center()
    for result in (center.route_blocking(guid="m", chat="c"), center.expire_blocking()):
        assert result.outcome == "no agent"
        # No socket, or a stale one of an agent killed before: either way the
        # platform names where it looked.
        assert SERVICE_DIR in result.error_description
        assert (result.dictionary, result.callback_interval) == (None, 0.0)

    async def ask():
        # The result is there before the request returns: the await does
        # not wait for the loop.
        ask = asyncio.ensure_future(center.expire(guid="m"))
        await asyncio.sleep(0)
        assert ask.done()
        return ask.result()

    assert run(ask()).outcome == "no agent"
    assert center.in_flight == 0


def test_the_agent_killed_with_requests_in_flight_ends_each_once(agent):
    center = velkmessageservices.Center()
    strays = _center._stray_results

    async def killed():
        agent.stop()
        waits = [asyncio.ensure_future(center.route(guid=f"m-{i}")) for i in range(20)]
        waits += [asyncio.ensure_future(center.expire()) for _ in range(5)]
        await asyncio.sleep(0.1)
        assert center.in_flight == 25 and not any(w.done() for w in waits)
        agent.kill()
        return await asyncio.gather(*waits)

    results = run(killed())
    assert {r.outcome for r in results} == {"agent went away"}
    assert all(r.error_description for r in results)
    assert center.in_flight == 0
    assert _center._stray_results == strays


def test_disconnect_ends_the_requests_in_flight_and_the_next_connects_again(agent):
    center = velkmessageservices.Center()

    async def disconnected():
        agent.stop()
        waits = [asyncio.ensure_future(center.route()) for _ in range(3)]
        await asyncio.sleep(0.05)
        center.disconnect()
        ended = await asyncio.gather(*waits)
        agent.continue_()
        return ended, await center.route()

    ended, again = run(disconnected())
    assert [r.outcome for r in ended] == ["disconnected by caller"] * 3
    assert again.outcome == "answered"


def test_a_silent_agent_times_out_under_the_reply_timeout(agent):
    # LUMO_REPLY_TIMEOUT_MS is read once per process: in a Python of its own.
    agent.stop()
    code = """
import asyncio, json, velkmessageservices
center = velkmessageservices.Center()
async def both():
    return await asyncio.gather(center.route(guid="m"), center.expire())
results = [center.route_blocking()] + list(asyncio.run(both()))
print(json.dumps([[r.outcome, r.error_description, r.callback_interval] for r in results]))
"""
    done = run_python(code, {"LUMO_REPLY_TIMEOUT_MS": "200"})
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    assert results == [["timed out", "Timed out waiting for the reply", 0.0]] * 3


def test_a_cancelled_wait_still_gets_its_result_once_and_drops_it(agent):
    center = velkmessageservices.Center()
    strays = _center._stray_results

    async def cancelled():
        agent.stop()
        waiting = asyncio.ensure_future(center.route(guid="cancelled"))
        await asyncio.sleep(0.05)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        # The request is still the agent's to answer.
        assert center.in_flight == 1
        agent.continue_()
        assert await until(lambda: center.in_flight == 0)
        # And the center goes on as before.
        return await center.expire()

    assert run(cancelled()).outcome == "answered"
    assert _center._stray_results == strays


def test_a_blocking_form_that_gives_up_drops_the_late_result(agent):
    center = velkmessageservices.Center()
    agent.stop()
    with pytest.raises(TimeoutError):
        center.route_blocking(timeout=0.1)
    assert center.in_flight == 1
    agent.continue_()
    assert center.wait_for_results(HANG_GUARD_SECONDS)
    assert center.expire_blocking().outcome == "answered"


class CountingSelector(selectors.DefaultSelector):
    """The loop's selector, counting its wake-ups: each return of select()."""

    def __init__(self):
        super().__init__()
        self.wakeups = 0

    def select(self, timeout=None):
        events = super().select(timeout)
        self.wakeups += 1
        return events


async def idle_window(selector):
    """The loop's wake-ups over half a second of doing nothing but sleep."""
    # Whatever came before (the last answers' own wake-ups) runs now...
    await asyncio.sleep(0.05)
    wakeups, dispatches = selector.wakeups, _center._dispatches
    await asyncio.sleep(0.5)
    return selector.wakeups - wakeups, _center._dispatches - dispatches


def on_counting_loop(coroutine_function):
    selector = CountingSelector()
    loop = asyncio.SelectorEventLoop(selector)
    try:
        return loop.run_until_complete(asyncio.wait_for(coroutine_function(selector), HANG_GUARD_SECONDS))
    finally:
        loop.close()


def test_the_loop_is_idle_once_the_answers_are_in(agent):
    center = velkmessageservices.Center()
    descriptor = _native.lumo_main_queue_get_fd()

    async def answered_then_idle(selector):
        await asyncio.gather(*(center.route() for _ in range(50)))
        wakeups, dispatches = await idle_window(selector)
        readable, _, _ = select.select([descriptor], [], [], 0)
        return wakeups, dispatches, readable

    # What a loop that has never seen the main queue does in the same window:
    # its sleep's own wake-ups, and nothing else.
    baseline, _ = on_counting_loop(idle_window)
    wakeups, dispatches, readable = on_counting_loop(answered_then_idle)
    assert (wakeups, dispatches, readable) == (baseline, 0, [])


def test_the_blocking_forms_refuse_to_run_inside_a_running_loop(agent):
    center = velkmessageservices.Center()

    async def inside():
        await center.route()
        with pytest.raises(RuntimeError):
            center.route_blocking()
        with pytest.raises(RuntimeError):
            center.wait_for_results()

    run(inside())
    assert center.in_flight == 0


@pytest.mark.parametrize("arguments, error", [
    ({"error": -1}, ValueError),
    ({"error": 1 << 32}, ValueError),
    ({"error": True}, ValueError),
    ({"guid": 7}, TypeError),
    ({"chat": ["c"]}, TypeError),
])
def test_arguments_the_library_cannot_carry_are_refused_before_anything_is_sent(arguments, error):
    center = velkmessageservices.Center()
    with pytest.raises(error):
        center.route_blocking(**arguments)
    assert center.in_flight == 0


def test_a_guid_that_is_not_utf8_is_not_sent(agent):
    center = velkmessageservices.Center()
    result = center.route_blocking(guid=b"m-\xff", chat="c", error=4294967295)
    assert result.outcome == "not sent"
    assert result.error_description.startswith("not sent: ")
