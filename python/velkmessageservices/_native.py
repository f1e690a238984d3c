# SPDX-License-Identifier: Apache-2.0
"""The C surface through ctypes: the two libraries and the prototypes of the
calls this package makes (velk_center.h, lumo/lumo.h, lumo/lumo_main_queue.h).

Where the libraries are looked for, first found first:
  1. VELKMESSAGESERVICES_LIBRARY, the path of libVelkMessageServices.so.N
     (for a build tree, or an install the package does not know of);
  2. the library directory of the install the package came with (written
     into _installed.py when it was installed);
  3. the SONAME, through the dynamic loader's own search.
The platform library is loaded from the same directory before it, so that
the library's dependency is met whatever run path the install gave it.
"""

import ctypes
import os

try:
    from . import _installed
except ImportError:  # the source tree: nothing was installed
    _installed = None

# The SONAMEs this package is written for: the C surface's ABI.
LIBRARY_SONAME = getattr(_installed, "LIBRARY_SONAME", "libVelkMessageServices.so.2")
PLATFORM_SONAME = getattr(_installed, "PLATFORM_SONAME", "liblumoplatform.so.2")


def _library_path():
    explicit = os.environ.get("VELKMESSAGESERVICES_LIBRARY")
    if explicit:
        return explicit
    if _installed is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        candidate = os.path.normpath(os.path.join(here, _installed.LIBRARY_DIR, LIBRARY_SONAME))
        if os.path.exists(candidate):
            return candidate
    return LIBRARY_SONAME


def _load():
    path = _library_path()
    directory = os.path.dirname(path)
    if directory:
        platform_path = os.path.join(directory, PLATFORM_SONAME)
        if not os.path.exists(platform_path):
            # A build tree keeps the platform in a folder of its own.
            platform_path = os.path.join(directory, "platform", PLATFORM_SONAME)
        ctypes.CDLL(platform_path, mode=ctypes.RTLD_GLOBAL)
    else:
        ctypes.CDLL(PLATFORM_SONAME, mode=ctypes.RTLD_GLOBAL)
    return ctypes.CDLL(path)


lib = _load()

object_t = ctypes.c_void_p
queue_t = ctypes.c_void_p
type_t = ctypes.c_void_p


class Result(ctypes.Structure):
    """velk_result: every pointer borrowed for the call of `done`."""

    _fields_ = [
        ("outcome", ctypes.c_int),
        ("dictionary", object_t),
        ("callback_interval", ctypes.c_double),
        ("error_description", ctypes.c_char_p),
        ("reply", object_t),
    ]


# void (*)(void* context, const velk_result* result)
DONE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Result))
# bool (*)(void* context, const char* key, lumo_object_t value)
VISIT = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p, ctypes.c_char_p, object_t)


def _prototype(name, result, *arguments):
    function = getattr(lib, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


velk_request_routing = _prototype("velk_request_routing", None, ctypes.c_void_p, DONE)
velk_request_routing_for_message_guid = _prototype(
    "velk_request_routing_for_message_guid", None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32,
    ctypes.c_void_p, DONE)
velk_request_expire_state = _prototype("velk_request_expire_state", None, ctypes.c_void_p, DONE)
velk_request_expire_state_for_message_guid = _prototype(
    "velk_request_expire_state_for_message_guid", None, ctypes.c_char_p, ctypes.c_void_p, DONE)
velk_disconnect = _prototype("velk_disconnect", None)
velk_outcome_name = _prototype("velk_outcome_name", ctypes.c_char_p, ctypes.c_int)

lumo_main_queue_get_fd = _prototype("lumo_main_queue_get_fd", ctypes.c_int)
lumo_main_queue_dispatch = _prototype("lumo_main_queue_dispatch", ctypes.c_size_t)
# bool (*)(void* context)
CONDITION = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p)
lumo_main_queue_run_until_f = _prototype("lumo_main_queue_run_until_f", ctypes.c_bool, ctypes.c_void_p, CONDITION,
                                         ctypes.c_double)

lumo_get_type = _prototype("lumo_get_type", type_t, object_t)
lumo_dictionary_apply_f = _prototype("lumo_dictionary_apply_f", ctypes.c_bool, object_t, ctypes.c_void_p, VISIT)
lumo_array_get_count = _prototype("lumo_array_get_count", ctypes.c_size_t, object_t)
lumo_array_get_value = _prototype("lumo_array_get_value", object_t, object_t, ctypes.c_size_t)
lumo_string_get_string_ptr = _prototype("lumo_string_get_string_ptr", ctypes.c_void_p, object_t)
lumo_string_get_length = _prototype("lumo_string_get_length", ctypes.c_size_t, object_t)
lumo_int64_get_value = _prototype("lumo_int64_get_value", ctypes.c_int64, object_t)
lumo_uint64_get_value = _prototype("lumo_uint64_get_value", ctypes.c_uint64, object_t)
lumo_bool_get_value = _prototype("lumo_bool_get_value", ctypes.c_bool, object_t)
lumo_double_get_value = _prototype("lumo_double_get_value", ctypes.c_double, object_t)
lumo_data_get_bytes_ptr = _prototype("lumo_data_get_bytes_ptr", ctypes.c_void_p, object_t)
lumo_data_get_length = _prototype("lumo_data_get_length", ctypes.c_size_t, object_t)


def _type(name):
    """A type identity: the value of the exported `const lumo_type_t` named."""
    return ctypes.c_void_p.in_dll(lib, name).value


TYPE_DICTIONARY = _type("LUMO_TYPE_DICTIONARY")
TYPE_ERROR = _type("LUMO_TYPE_ERROR")
TYPE_ARRAY = _type("LUMO_TYPE_ARRAY")
TYPE_STRING = _type("LUMO_TYPE_STRING")
TYPE_INT64 = _type("LUMO_TYPE_INT64")
TYPE_UINT64 = _type("LUMO_TYPE_UINT64")
TYPE_BOOL = _type("LUMO_TYPE_BOOL")
TYPE_DOUBLE = _type("LUMO_TYPE_DOUBLE")
TYPE_DATA = _type("LUMO_TYPE_DATA")
TYPE_NULL = _type("LUMO_TYPE_NULL")
