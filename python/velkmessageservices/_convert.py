# SPDX-License-Identifier: Apache-2.0
"""Lumo objects as Python values, copied while they are borrowed.

A reply's objects are valid only while the C call that hands them over runs,
so each is turned into plain Python before that call returns: a dictionary
(or an error, a dictionary of its own kind) into a dict, an array into a
list, texts into str, data into bytes, numbers and bools into their Python
kinds, a Lumo null into None. Nesting is bounded by the platform
(LUMO_MAX_DEPTH, 64 by default), far inside Python's recursion limit.
"""

import ctypes

from . import _native as n


def _text(string):
    pointer = n.lumo_string_get_string_ptr(string)
    if not pointer:
        return ""
    return ctypes.string_at(pointer, n.lumo_string_get_length(string)).decode("utf-8")


def _entries(dictionary):
    entries = {}

    # The platform gives keys as valid UTF-8 (it checks every text it reads).
    def visit(_context, key, value):
        entries[key.decode("utf-8")] = to_python(value)
        return True

    n.lumo_dictionary_apply_f(dictionary, None, n.VISIT(visit))
    return entries


def _items(array):
    return [to_python(n.lumo_array_get_value(array, i)) for i in range(n.lumo_array_get_count(array))]


def _data(data):
    pointer = n.lumo_data_get_bytes_ptr(data)
    return ctypes.string_at(pointer, n.lumo_data_get_length(data)) if pointer else b""


_BY_TYPE = {
    n.TYPE_DICTIONARY: _entries,
    n.TYPE_ERROR: _entries,
    n.TYPE_ARRAY: _items,
    n.TYPE_STRING: _text,
    n.TYPE_INT64: n.lumo_int64_get_value,
    n.TYPE_UINT64: n.lumo_uint64_get_value,
    n.TYPE_BOOL: n.lumo_bool_get_value,
    n.TYPE_DOUBLE: n.lumo_double_get_value,
    n.TYPE_DATA: _data,
    n.TYPE_NULL: lambda _null: None,
}


def to_python(lumo_object):
    """The value of a borrowed Lumo object (None for null, or for a kind that
    carries no value here, such as a connection)."""
    if not lumo_object:
        return None
    convert = _BY_TYPE.get(n.lumo_get_type(lumo_object))
    return convert(lumo_object) if convert is not None else None
