// The version queries and g_oxaCnfDllInformation against the built library's
// own version resource.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "OxaCnfDllInformation.h"
#include "OxaPLWVersionInfo.h"

namespace {

// The exported assignment leaves the class what it was: empty, with trivial
// special members.
static_assert(std::is_empty<OxaPLWVersionInfo>::value, "no data");
// Holds only while no copy or move operation and no destructor has a body of its own, so giving
// the assignment one stops the build here.
static_assert(std::is_trivially_copyable<OxaPLWVersionInfo>::value, "trivially copyable");
static_assert(std::is_trivially_copy_assignable<OxaPLWVersionInfo>::value, "trivial assignment");
// Together with the check for emptiness this means that creating an object runs no code; the tests
// below can leave one uninitialized.
static_assert(std::is_trivially_default_constructible<OxaPLWVersionInfo>::value,
              "no constructor of its own");
static_assert(std::is_trivially_destructible<OxaPLWVersionInfo>::value, "no destructor of its own");

// The class has no data to compare after an assignment, so the address is the only thing to check.
// Taking it also requires the operator to return a reference, since a returned copy has no address
// to take.
TEST(VersionInfoClass, AssignmentReturnsItsTarget) {
  OxaPLWVersionInfo target;
  // The braces give the const object an initializer, which a compiler may demand for a class
  // without a constructor of its own.
  const OxaPLWVersionInfo source{};
  EXPECT_EQ(&(target = source), &target);
}

TEST(VersionResourceTest, FileVersionComesFromTheLoadedLibrary) {
  EXPECT_STREQ(OxaPLWVersionInfo::cs_oxaplwFileVersion(), "3, 20, 0, 0");
}

// Without its module the query gives an empty text and not a null pointer; EXPECT_STREQ against ""
// would fail on null.
TEST(VersionResourceTest, ProductVersionIsEmptyWhileNoSuchModuleIsLoaded) {
  EXPECT_STREQ(OxaPLWVersionInfo::cs_oxaplwVersion(), "");
}

TEST(VersionResourceTest, ModulesThatAreNotLoadedOrCarryNoResourceGiveNothing) {
  // The value path used below is one that ValuePaths finds in oxaplw60.dll, so an empty result
  // here comes from the module name alone. The empty and the null name must be accepted like an
  // unknown one.
  const char* const modules[] = {"oxaplw.dll", "nosuchmodule.dll", "oxa60.dll", "", nullptr};
  for (const char* module : modules) {
    SCOPED_TRACE(module != nullptr ? module : "(null)");
    EXPECT_EQ(g_oxaCnfDllInformation(module, "\\StringFileInfo\\040904B0\\FileVersion"), "");
  }
}

TEST(VersionResourceTest, ValuePaths) {
  // The middle part of a path is eight hex digits, four for the language and four for the code
  // page, and both must be known. Case is ignored in every part, but the shape is strict: a
  // missing leading backslash, a digit too few, an extra character or a trailing backslash gives
  // an empty text.
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"\\StringFileInfo\\040904B0\\FileVersion", "3, 20, 0, 0"},
      {"\\StringFileInfo\\040904b0\\FileVersion", "3, 20, 0, 0"},
      {"\\StringFileInfo\\041104b0\\FileVersion", "3, 20, 0, 0"},
      {"\\StringFileInfo\\041104B0\\OriginalFilename", "oxaplw60.dll"},
      {"\\StringFileInfo\\040904B0\\FileDescription", "oxaplw"},
      {"\\StringFileInfo\\041104b0\\InternalName", "oxaplw"},
      {"\\StringFileInfo\\040904B0\\fileVERSION", "3, 20, 0, 0"},  // keys ignore case
      {"\\stringfileinfo\\040904B0\\FileVersion", "3, 20, 0, 0"},
      {"\\StringFileInfo\\040704b0\\FileVersion", ""},  // unknown language
      {"\\StringFileInfo\\040904e4\\FileVersion", ""},  // unknown code page
      {"\\StringFileInfo\\040904B0\\NoSuchKey", ""},
      {"\\StringFileInfo\\040904B0\\", ""},
      {"StringFileInfo\\040904B0\\FileVersion", ""},   // no leading backslash
      {"\\StringFileInfo\\040904B\\FileVersion", ""},  // seven hex digits
      {"\\StringFileInfo\\040904B0x\\FileVersion", ""},
      {"\\StringFileInfo\\040904B0\\FileVersion\\", ""},
      {"\\VarFileInfo\\Translation", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    EXPECT_EQ(g_oxaCnfDllInformation("oxaplw60.dll", c.path), c.expected);
  }
}

TEST(VersionResourceTest, BothTablesNameTheReleaseAndTheOwner) {
  for (const char* table : {"040904b0", "041104b0"}) {
    SCOPED_TRACE(table);
    const std::string prefix = std::string("\\StringFileInfo\\") + table + "\\";
    const std::string product =
        g_oxaCnfDllInformation("oxaplw60.dll", (prefix + "ProductVersion").c_str());
    // Only this part of the product version is fixed; the rest of the text may change without
    // breaking the test.
    EXPECT_NE(product.find("03-20"), std::string::npos) << product;
    // The version queries keep at most 31 characters, so a longer product version would not come
    // back whole from them.
    EXPECT_LT(product.size(), 32u);
    for (const char* key : {"CompanyName", "ProductName", "LegalCopyright"}) {
      EXPECT_FALSE(g_oxaCnfDllInformation("oxaplw60.dll", (prefix + key).c_str()).empty()) << key;
    }
  }
}

}  // namespace
