/*
 * Finds symbols in shared libraries that are opened on first use and then kept in a mutex-guarded
 * map.
 */
#include "epub-core/src/base/lazy_lib.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace kordo::core {

void* lazy_symbol(const char* soname, const char* symbol) {
    static std::mutex mu;
    static auto* handles = new std::map<std::string, void*>;  // kept past exit handlers
    void* lib = nullptr;
    {
        std::lock_guard lock(mu);
        auto it = handles->find(soname);
        // A failed load is stored as null too, so it is not tried again.
        if (it == handles->end()) it = handles->emplace(soname, ::dlopen(soname, RTLD_NOW | RTLD_LOCAL)).first;
        lib = it->second;
    }
    return lib ? ::dlsym(lib, symbol) : nullptr;
}

}  // namespace kordo::core
