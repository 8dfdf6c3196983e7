// Small helpers shared by the text tests: an embedded byte buffer released at
// scope end, and byte strings written as lists of numbers.
#pragma once

#include <initializer_list>
#include <string>

#include "foundation/vbuftype.h"

namespace buftest {

struct Buf {
    vbuf_t vb;
    Buf() { vbuf_init0(&vb); }
    ~Buf() { vbuf_freeptr(&vb); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    vbuf_t *operator&() { return &vb; }
    std::string str() const { return std::string(vb.ptr, vb.len); }
};

inline std::string bytes(std::initializer_list<int> l) {
    std::string s;
    for (int b : l) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace buftest
