// dynconf_impl: internals shared by the configuration's source files
// (dynconf.cpp, conflookup.cpp); not part of the module's API.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "config/dynconf.h"

// Sections of one type: found by name (case-sensitive) without allocating,
// iterated in the order they were first created. Owns neither the sections
// (dynconf3_free releases them) nor anything else.
struct dc3_section_map {
    struct hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // deque: names keep their address while the map's keys point at them.
    std::deque<std::pair<std::string, conf_section_t *>> order;
    std::unordered_map<std::string_view, conf_section_t *, hash, std::equal_to<>> by_name;
};

inline dc3_section_map *dc3_section_map_create() {
    return new dc3_section_map;
}
inline void dc3_section_map_free(dc3_section_map *m) {
    delete m;
}

inline conf_section_t *dc3_section_map_find(const dc3_section_map *m, std::string_view name) {
    if (!m) return nullptr;
    auto it = m->by_name.find(name);
    return it == m->by_name.end() ? nullptr : it->second;
}

inline void dc3_section_map_add(dc3_section_map *m, const char *name, conf_section_t *s) {
    m->order.emplace_back(name, s);
    m->by_name.emplace(m->order.back().first, s);
}

template <typename F>
void dc3_section_map_foreach(const dc3_section_map *m, F &&f) {
    if (!m) return;
    for (const auto &[name, s] : m->order) f(name.c_str(), s);
}

// The first value a section (or the general part's value array) holds itself
// for a key, or null.
inline conf_value_t *dc3_first_value(const pbuf_t *values, int name) {
    auto *list = static_cast<const pbuf_t *>(pbuf_getat(values, name));
    return list ? static_cast<conf_value_t *>(pbuf_getat(list, 0)) : nullptr;
}

// Changes whenever another configuration becomes current (or the module is
// set up or torn down): lookups of the current configuration keep one
// reference per thread and take a new one only when this moved.
extern std::atomic<uint64_t> dc3_current_generation;
// Gives back the calling thread's cached reference (module teardown).
void dc3_thread_cache_clear();
