#pragma once
// Libraries that only a few commands or files need (HTTP and mail, printers,
// AVIF pictures) are opened when first called rather than linked: every
// start, `kordo invoke` included, would otherwise pay for loading them and the
// dozens of libraries under them. Their stand-ins (platform/lazy/, and
// lazy_avif.cpp here) define those libraries' functions under their own names
// and pass each call on to the real one.

namespace kordo::core {

// The address of `symbol` in the shared library `soname`, which is opened on
// first use and kept for the rest of the run; null when either is missing.
void* lazy_symbol(const char* soname, const char* symbol);

}  // namespace kordo::core

// The real function `name` of library LAZY_LIB, looked up once.
#define KORDO_LAZY_REAL(name)                                                                                \
    ([] {                                                                                                    \
        static auto* const real = reinterpret_cast<decltype(&name)>(kordo::core::lazy_symbol(LAZY_LIB, #name)); \
        return real;                                                                                         \
    }())
