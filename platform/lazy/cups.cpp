// CUPS, opened on first use. Without the library there are no printers and
// every job fails with the library's own words for it.

#include <cups/cups.h>

#include "epub-core/src/base/lazy_lib.hpp"

// KORDO_LAZY_REAL reads this name where it is used, so it must be defined before the functions
// below.
#define LAZY_LIB "libcups.so.2"

extern "C" {

int cupsGetDests2(http_t* http, cups_dest_t** dests) {
    // The looked-up pointer stays in a static, null included: a library missing at the first call
    // counts as missing for the rest of the run.
    auto f = KORDO_LAZY_REAL(cupsGetDests2);
    if (f) return f(http, dests);
    *dests = nullptr;
    return 0;
}

cups_dest_t* cupsGetDest(const char* name, const char* instance, int num_dests, cups_dest_t* dests) {
    auto f = KORDO_LAZY_REAL(cupsGetDest);
    return f ? f(name, instance, num_dests, dests) : nullptr;
}

void cupsFreeDests(int num_dests, cups_dest_t* dests) {
    if (auto f = KORDO_LAZY_REAL(cupsFreeDests)) f(num_dests, dests);
}

const char* cupsGetOption(const char* name, int num_options, cups_option_t* options) {
    auto f = KORDO_LAZY_REAL(cupsGetOption);
    return f ? f(name, num_options, options) : nullptr;
}

// Without the library nothing is added, so the count comes back unchanged: 2 options stay 2, and
// the caller's array is not touched.
int cupsAddOption(const char* name, const char* value, int num_options, cups_option_t** options) {
    auto f = KORDO_LAZY_REAL(cupsAddOption);
    return f ? f(name, value, num_options, options) : num_options;
}

void cupsFreeOptions(int num_options, cups_option_t* options) {
    if (auto f = KORDO_LAZY_REAL(cupsFreeOptions)) f(num_options, options);
}

// Job ids are positive, so 0 is how CUPS itself reports a failed job.
int cupsPrintFile(const char* name, const char* filename, const char* title, int num_options,
                  cups_option_t* options) {
    auto f = KORDO_LAZY_REAL(cupsPrintFile);
    return f ? f(name, filename, title, num_options, options) : 0;
}

ipp_status_t cupsLastError(void) {
    auto f = KORDO_LAZY_REAL(cupsLastError);
    return f ? f() : IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
}

const char* cupsLastErrorString(void) {
    auto f = KORDO_LAZY_REAL(cupsLastErrorString);
    // A literal, which the caller must not free.
    return f ? f() : "CUPS 未安装";
}

}  // extern "C"
