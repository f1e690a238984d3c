# SPDX-License-Identifier: Apache-2.0
"""What the tests share: a private service directory for the whole session
(set before the library makes its first connection, which reads it), and a
real VelkMessageServicesAgent per test, stopped and reaped when it ends.

VELK_AGENT names the agent program; VELKMESSAGESERVICES_LIBRARY the library
(unless the package is installed). CTest sets both for the build tree.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

SERVICE_DIR = tempfile.mkdtemp(prefix="velk-pytest-")
os.chmod(SERVICE_DIR, 0o700)
os.environ["LUMO_SERVICE_DIR"] = SERVICE_DIR
# No user policy file stands in for the one a test gives.
os.environ["XDG_CONFIG_HOME"] = SERVICE_DIR

# A generous bound on any wait, so that a broken test fails rather than
# hangs; never a measure of speed.
HANG_GUARD_SECONDS = 20.0

# An answer of every kind a policy can give, for the conversion to Python.
MESSAGE_OF_EVERY_KIND = "6F9619FF-8B86-D011-B42D-00C04FC964FF"
EVERY_KIND = {
    "text": "gr\u00fc\u00dfe \u2603",
    "empty text": "",
    "negative": -9223372036854775808,
    "unsigned above the signed range": 18446744073709551615,
    "fraction": 0.75,
    "true": True,
    "false": False,
    "null": None,
    "array": [1, "two", [3.5, {"four": 4}], []],
    "nested": {"deeper": {"deepest": {}}},
}
POLICY = {
    "route": {
        "default": {"dictionary": {"__kVelkMessageServicesServiceKey": "default"}, "callbackInterval": 300},
        "chats": {"chat-0F3B7C2E": {"dictionary": {"__kVelkMessageServicesServiceKey": "relay"},
                                    "callbackInterval": 60}},
        "messages": {
            MESSAGE_OF_EVERY_KIND: {"dictionary": EVERY_KIND, "callbackInterval": 10},
            "without-dictionary": {"dictionary": None, "callbackInterval": -5},
        },
    },
    "expire": {
        "default": {"dictionary": {"__kVelkMessageServicesExpireStateKey": 0}, "callbackInterval": 3600},
    },
}


class Agent:
    """A running VelkMessageServicesAgent serving in the session's directory."""

    def __init__(self, directory):
        program = os.environ.get("VELK_AGENT")
        if not program:
            pytest.fail("VELK_AGENT must name the VelkMessageServicesAgent program")
        policy = os.path.join(directory, "policy.json")
        with open(policy, "w", encoding="utf-8") as f:
            json.dump(POLICY, f)
        self.log_path = os.path.join(directory, "agent.log")
        self._log = open(self.log_path, "w", encoding="utf-8")
        self.process = subprocess.Popen([program, "--policy", policy, "--service-dir", SERVICE_DIR],
                                        stdout=self._log, stderr=subprocess.STDOUT)
        if not self._log_says("]: serving "):
            self.kill()
            pytest.fail("the agent did not start serving: " + self.log())

    def log(self):
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()

    def _log_says(self, text):
        give_up = time.monotonic() + HANG_GUARD_SECONDS
        while time.monotonic() < give_up:
            if text in self.log():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.01)
        return False

    def stop(self):
        """SIGSTOP: it answers nothing until continue_()."""
        self.process.send_signal(signal.SIGSTOP)

    def continue_(self):
        self.process.send_signal(signal.SIGCONT)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=HANG_GUARD_SECONDS)
        self._log.close()


@pytest.fixture
def agent(tmp_path):
    running = Agent(str(tmp_path))
    yield running
    running.kill()


@pytest.fixture(autouse=True)
def no_connection_left_behind():
    """Each test starts and ends without a connection and with nothing in
    flight, so that one test's requests cannot reach another's."""
    import velkmessageservices

    center = velkmessageservices.Center()
    yield center
    center.disconnect()
    assert center.wait_for_results(HANG_GUARD_SECONDS)


def run_python(code, environment):
    """Runs `code` in a Python of its own (for settings the platform reads
    once per process), with this one's environment and `environment`."""
    env = dict(os.environ)
    env.update(environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=HANG_GUARD_SECONDS * 2, check=False)
