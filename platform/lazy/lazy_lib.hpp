#pragma once
// Libraries that only a few commands need (HTTP and mail, printers) are opened
// when first called rather than linked: every start, `kordo invoke` included,
// would otherwise pay for loading them and the dozens of libraries under them.
// The files here define those libraries' functions under their own names and
// pass each call on to the real one.

namespace kordo::platform {

// The address of `symbol` in the shared library `soname`, which is opened on
// first use and kept for the rest of the run; null when either is missing.
void* lazy_symbol(const char* soname, const char* symbol);

}  // namespace kordo::platform

// The real function `name` of library LAZY_LIB, looked up once.
#define KORDO_LAZY_REAL(name)                                                                                \
    ([] {                                                                                                    \
        static auto* const real = reinterpret_cast<decltype(&name)>(kordo::platform::lazy_symbol(LAZY_LIB, #name)); \
        return real;                                                                                         \
    }())
