#include "common/shared_library.h"

#include <dlfcn.h>

namespace quorvel {
namespace {

// dlerror's text of the failure just seen (it is kept per thread), or `otherwise`.
std::string lastError(const std::string& otherwise) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : otherwise;
}

}  // namespace

void SharedLibrary::Close::operator()(void* handle) const { ::dlclose(handle); }

Result<SharedLibrary> SharedLibrary::open(const std::string& soname, Lifetime lifetime) {
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (lifetime == Lifetime::kProcess) flags |= RTLD_NODELETE;
  void* handle = ::dlopen(soname.c_str(), flags);
  if (handle == nullptr) return fail(lastError(soname + ": cannot be opened"));
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::lookup(const char* name) const {
  (void)::dlerror();  // forget an older failure: only a new one counts below
  void* address = ::dlsym(handle_.get(), name);
  if (address == nullptr) return fail(lastError(std::string(name) + ": undefined symbol"));
  return address;
}

}  // namespace quorvel
