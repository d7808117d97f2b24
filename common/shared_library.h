// A shared library opened at run time (dlopen) instead of at start by the dynamic loader.
//
// The agent runs for months and must stay small; a library that it needs a few times a day
// costs its mappings, and those of everything it depends on, for the whole life of the process
// when it is linked in. libcurl brings 27 more shared objects (TLS, Kerberos, LDAP, SSH, ...),
// about 2.1 MB of proportional set size at idle; SQLite about 0.8 MB for one read at start.
// Such a library is opened where it is first needed, by its soname, and its functions are
// reached through pointers looked up by name.
//
// The library is opened with RTLD_NOW (every symbol it needs is bound at once, so a broken
// installation fails here rather than in the middle of a call) and RTLD_LOCAL (its symbols
// stay out of the global scope, where they could stand in for another library's). Errors
// are values carrying dlerror's text.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace quorvel {

class SharedLibrary {
 public:
  enum class Lifetime {
    kUntilClosed,  // dlclose in the destructor unmaps it when no one else holds it
    kProcess,      // RTLD_NODELETE: stays mapped after dlclose, for libraries unsafe to unload
  };

  // Opens the library named `soname` ("libfoo.so.1"), found the way the dynamic loader
  // finds a NEEDED entry. The error text is dlerror's.
  static Result<SharedLibrary> open(const std::string& soname, Lifetime lifetime = Lifetime::kUntilClosed);

  // Points `target` at the library's function `name`; `F` must be the function's real type,
  // so declare the pointer from the library's header: `decltype(&sqlite3_close) close;`.
  // The error text is dlerror's, and `target` is left as it was.
  template <typename F>
  Status bind(const char* name, F*& target) const {
    auto address = lookup(name);
    if (!address) return tl::unexpected(address.error());
    target = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  struct Close {
    void operator()(void* handle) const;
  };
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  Result<void*> lookup(const char* name) const;

  std::unique_ptr<void, Close> handle_;
};

}  // namespace quorvel
