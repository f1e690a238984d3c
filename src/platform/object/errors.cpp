// SPDX-License-Identifier: Apache-2.0
// Errors: dictionaries of the error type with a description text.
#include "object/dictionary_object.h"

// Builds error objects: dictionaries of the error type whose text and optional code sit under
// string keys. Three fixed errors are built on first request and then handed out as the same
// pointer, while the create functions return a fresh object the caller must release.
const char* const LUMO_ERROR_KEY_DESCRIPTION = "description";
const char* const LUMO_ERROR_KEY_CODE = "code";
const char* const LUMO_ERROR_CODE_REFUSED = "refused";
const char* const LUMO_ERROR_CODE_MALFORMED = "malformed";
const char* const LUMO_ERROR_CODE_NOT_SENT = "not sent";

namespace {

lumo_object_t make_error(const char* description, const char* code = nullptr) {
    auto* error = lumo::detail::make_object<lumo::detail::dictionary_object>(&lumo::detail::error_type);
    // A null description leaves the key out; the new string's reference passes to the dictionary,
    // so nothing is released here.
    if (description != nullptr) error->set_adopting(LUMO_ERROR_KEY_DESCRIPTION, lumo_string_create(description));
    if (code != nullptr) error->set_adopting(LUMO_ERROR_KEY_CODE, lumo_string_create(code));
    return error;
}

// The well-known errors are made once and never freed: every handler in the
// process may be given the same object, from any thread.
lumo_object_t make_immortal_error(const char* description) {
    lumo_object_t error = make_error(description);
    // Set inside the static's thread-safe initialisation, before any other thread can get the
    // pointer.
    error->immortal = true;
    return error;
}

}  // namespace

lumo_object_t lumo_error_connection_interrupted(void) {
    static lumo_object_t const error = make_immortal_error("Connection interrupted: the peer went away");
    return error;
}

lumo_object_t lumo_error_connection_invalid(void) {
    static lumo_object_t const error = make_immortal_error("Connection invalid: cancelled or never usable");
    return error;
}

lumo_object_t lumo_error_timed_out(void) {
    static lumo_object_t const error = make_immortal_error("Timed out waiting for the reply");
    return error;
}

lumo_object_t lumo_error_create(const char* description) { return make_error(description); }

lumo_object_t lumo_error_create_with_code(const char* code, const char* description) {
    // The two strings swap places here, which the compiler could not check.
    return make_error(description, code);
}

const char* lumo_error_get_code(lumo_object_t error) {
    // A plain dictionary holding a "code" entry still gives null.
    if (lumo_get_type(error) != LUMO_TYPE_ERROR) return nullptr;
    return lumo_dictionary_get_string(error, LUMO_ERROR_KEY_CODE);
}
