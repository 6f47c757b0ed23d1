#include "support/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace kelmo {

namespace {

std::string loader_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  // RTLD_LOCAL: the library's symbols stay its own and cannot stand in for anyone else's.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("cannot load {}: {}", soname, loader_text());
  return SharedLibrary(handle, soname);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), soname_(std::move(other.soname_)) {}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  (void)::dlerror();  // a symbol's address may be null: only the loader's text tells a failure
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    const char* text = ::dlerror();
    if (text != nullptr) return fail("cannot load {}: {}", soname_, text);
    return fail("cannot load {}: {} has no address", soname_, name);
  }
  return address;
}

}  // namespace kelmo
