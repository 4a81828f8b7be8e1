// libcurl, opened on first use. A missing library makes every call fail the
// way libcurl itself reports a failed start.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "epub-core/src/base/lazy_lib.hpp"

#define LAZY_LIB "libcurl.so.4"

// libcurl's own prototypes end their named parameters with an enum, which
// clang warns of before va_start; the enum is an int on every ABI we build for.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
    auto f = KORDO_LAZY_REAL(curl_global_init);
    return f ? f(flags) : CURLE_FAILED_INIT;
}

// Null is also libcurl's own answer to a failed start, so callers need only one check.
CURL* curl_easy_init(void) {
    auto f = KORDO_LAZY_REAL(curl_easy_init);
    return f ? f() : nullptr;
}

// Every option takes one argument, whose kind the option's number tells.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    auto f = KORDO_LAZY_REAL(curl_easy_setopt);
    // Returns before va_start, so there is no list to end.
    if (!f) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    // A variable argument list cannot be handed on to another variadic function, so the one
    // argument is read with its proper type and passed again. The option's number gives the type:
    // CURLOPT_TIMEOUT is 13 and takes a long, CURLOPT_INFILESIZE_LARGE is 30115 and takes a
    // curl_off_t, CURLOPT_URL is 10002 and takes a pointer. Reading the wrong type would be
    // undefined behaviour.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = f(curl, option, va_arg(ap, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        rc = f(curl, option, va_arg(ap, curl_off_t));
    } else {
        // Covers strings, objects, callbacks and blobs; on the platforms with shared libraries
        // like these, function pointers have the form of void*.
        rc = f(curl, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every piece of information is answered through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    auto f = KORDO_LAZY_REAL(curl_easy_getinfo);
    if (!f) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    // Whatever type the caller asked for, the argument is the address to write it to, so one read
    // as void* serves all of them.
    void* out = va_arg(ap, void*);
    va_end(ap);
    return f(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
    auto f = KORDO_LAZY_REAL(curl_easy_perform);
    return f ? f(curl) : CURLE_FAILED_INIT;
}

// Without the library curl_easy_init gave out no handle, so there is nothing to release.
void curl_easy_cleanup(CURL* curl) {
    if (auto f = KORDO_LAZY_REAL(curl_easy_cleanup)) f(curl);
}

const char* curl_easy_strerror(CURLcode code) {
    auto f = KORDO_LAZY_REAL(curl_easy_strerror);
    return f ? f(code) : "未安装 libcurl";
}

// The fallback is libcurl's own code for a build without the header functions. It also covers an
// installed library that lacks this symbol.
CURLHcode curl_easy_header(CURL* easy, const char* name, size_t index, unsigned int origin, int request,
                           struct curl_header** hout) {
    auto f = KORDO_LAZY_REAL(curl_easy_header);
    return f ? f(easy, name, index, origin, request, hout) : CURLHE_NOT_BUILT_IN;
}

// As with libcurl's own failure, null leaves the old list untouched and still the caller's to
// free, so the result should not overwrite the only pointer to it.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    auto f = KORDO_LAZY_REAL(curl_slist_append);
    return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (auto f = KORDO_LAZY_REAL(curl_slist_free_all)) f(list);
}

curl_mime* curl_mime_init(CURL* easy) {
    auto f = KORDO_LAZY_REAL(curl_mime_init);
    return f ? f(easy) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    if (auto f = KORDO_LAZY_REAL(curl_mime_free)) f(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    auto f = KORDO_LAZY_REAL(curl_mime_addpart);
    return f ? f(mime) : nullptr;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t datasize) {
    auto f = KORDO_LAZY_REAL(curl_mime_data);
    return f ? f(part, data, datasize) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) {
    auto f = KORDO_LAZY_REAL(curl_mime_type);
    return f ? f(part, mimetype) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
    auto f = KORDO_LAZY_REAL(curl_mime_filename);
    return f ? f(part, filename) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* filename) {
    auto f = KORDO_LAZY_REAL(curl_mime_filedata);
    return f ? f(part, filename) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_encoder(curl_mimepart* part, const char* encoding) {
    auto f = KORDO_LAZY_REAL(curl_mime_encoder);
    return f ? f(part, encoding) : CURLE_FAILED_INIT;
}

// On the fallback path the headers are not taken over, whatever take_ownership says; the list
// remains the caller's.
CURLcode curl_mime_headers(curl_mimepart* part, struct curl_slist* headers, int take_ownership) {
    auto f = KORDO_LAZY_REAL(curl_mime_headers);
    return f ? f(part, headers, take_ownership) : CURLE_FAILED_INIT;
}

}  // extern "C"
