/*
 * Opens real system libraries through SharedLibrary and checks the errors, the binding of a
 * function pointer and the moment a library leaves the process. The lifetime test asks the dynamic
 * loader itself through mapped(), before, during and after an owner's scope.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>

namespace quorvel {
namespace {

// RTLD_NOLOAD makes dlopen return a handle only if the library is already loaded. That handle
// counts as a reference, so it is closed again; otherwise the question itself would keep the
// library mapped.
bool mapped(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(SharedLibrary, MissingLibraryAndSymbolAreErrorsWithTheLoadersText) {
  auto missing = SharedLibrary::open("libquorvel-no-such-library.so.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text.find("libquorvel-no-such-library.so.0: cannot open shared object file"),
            std::string::npos)
      << missing.error().text;

  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error().text;
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->bind("strlen", length).has_value());
  EXPECT_EQ(length("four"), 4U);

  decltype(&std::strlen) absent = nullptr;
  auto unbound = libc->bind("quorvel_no_such_function", absent);
  ASSERT_FALSE(unbound.has_value());
  EXPECT_NE(unbound.error().text.find("quorvel_no_such_function"), std::string::npos) << unbound.error().text;
  EXPECT_EQ(absent, nullptr) << "a failed lookup leaves the pointer as it was";
}

// The library goes when its last owner does, unless it was opened for the life of the process.
// Neither library is linked into this test.
TEST(SharedLibrary, LifetimeDecidesWhetherItIsUnmapped) {
  // If something had loaded the library earlier, the check after the scope could not tell who
  // still holds it.
  ASSERT_FALSE(mapped("libsqlite3.so.0"));
  {
    auto library = SharedLibrary::open("libsqlite3.so.0");
    ASSERT_TRUE(library.has_value()) << library.error().text;
    // Ownership moves on while the first object still exists; the library must stay through the
    // move and go once both are destroyed.
    SharedLibrary moved = std::move(*library);
    EXPECT_TRUE(mapped("libsqlite3.so.0"));
  }
  EXPECT_FALSE(mapped("libsqlite3.so.0"));

  ASSERT_FALSE(mapped("libcurl.so.4"));
  {
    auto library = SharedLibrary::open("libcurl.so.4", SharedLibrary::Lifetime::kProcess);
    ASSERT_TRUE(library.has_value()) << library.error().text;
  }
  EXPECT_TRUE(mapped("libcurl.so.4"));
}

}  // namespace
}  // namespace quorvel
