# SPDX-License-Identifier: Apache-2.0
"""Routing and expire-state questions to VelkMessageServicesAgent, from Python.

A pure-Python binding of the library's C entry points (velk_center.h) through
ctypes: Center().route() and Center().expire() for asyncio, route_blocking()
and expire_blocking() for scripts. Each returns a Result whose `outcome`
names what became of the request.
"""

from ._center import Center, Result

__all__ = ["Center", "Result"]
