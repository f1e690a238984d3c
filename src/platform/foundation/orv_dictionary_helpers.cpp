// SPDX-License-Identifier: Apache-2.0
// OrvFoundation's dictionary operations, over the Lumo dictionary surface.
#include "orv/OrvFoundation.h"

void OrvInsertStringPairsToLumoDictionary(lumo_object_t dictionary, const orv_string_pair* pairs, size_t count) {
    if (pairs == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        if (pairs[i].key == nullptr) return;  // the list ends at the first null key
        if (pairs[i].value != nullptr) lumo_dictionary_set_string(dictionary, pairs[i].key, pairs[i].value);
    }
}

void OrvInsertIntPairsToLumoDictionary(lumo_object_t dictionary, const orv_int_pair* pairs, size_t count) {
    if (pairs == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        if (pairs[i].key == nullptr) return;
        lumo_dictionary_set_int64(dictionary, pairs[i].key, pairs[i].value);
    }
}

// Both readers accept an error as the dictionary it is, and answer null or 0
// for anything that is not a dictionary.
lumo_object_t OrvGetLumoDictionaryFromDictionary(lumo_object_t dictionary, const char* key) {
    lumo_object_t value = lumo_dictionary_get_value(dictionary, key);
    return lumo_get_type(value) == LUMO_TYPE_DICTIONARY ? value : nullptr;
}

int64_t OrvGetLumoIntFromDictionary(lumo_object_t dictionary, const char* key) {
    return lumo_dictionary_get_int64(dictionary, key);
}
