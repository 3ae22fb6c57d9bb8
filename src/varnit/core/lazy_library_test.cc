/*
 * Checks the loader against the real C library and a library that does not exist, using a helper
 * that turns the thrown OsError into its text.
 */
#include "varnit/core/lazy_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "varnit/core/error.h"

namespace varnit {
namespace {

std::string failure_of(LazyLibrary& library, const char* name) {
  try {
    library.symbol(name);
  } catch (const OsError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(LazyLibraryTest, GivesTheFunctionsOfTheLibraryItOpens) {
  LazyLibrary libc("libc.so.6");
  EXPECT_EQ(libc.function<pid_t (*)()>("getpid")(), ::getpid());
  EXPECT_THAT(
      failure_of(libc, "no_such_function_here"),
      testing::AllOf(testing::HasSubstr("libc.so.6"), testing::HasSubstr("no_such_function_here")));
}

TEST(LazyLibraryTest, MissingLibraryFailsNamingItEveryTime) {
  LazyLibrary missing("libwispen-missing.so.9");
  // The second attempt shows that a failed open leaves the handle null, so the library is tried
  // again and the reason reported afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT(
        failure_of(missing, "f"),
        testing::AllOf(testing::HasSubstr("Cannot load the library 'libwispen-missing.so.9'"),
                       testing::HasSubstr("No such file")));
  }
}

}  // namespace
}  // namespace varnit
