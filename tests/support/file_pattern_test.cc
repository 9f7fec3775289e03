/*
 * Checks MatchPattern, which holds one name against one pattern, and ListMatches, which applies
 * such a pattern to the file system. Both return an Expected, so a malformed pattern is an error
 * and not a plain mismatch, and both groups of tests pin that a fault counts only once matching
 * reaches it. The matcher tests work on strings alone. The listing tests mostly build a small tree
 * in a temporary directory, join the file pattern to a directory and compare the paths returned,
 * order included.
 */
#include "support/file_pattern.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/path.h"
#include "testlib/temp_dir.h"

namespace support {
namespace {

// Compared as the whole message, for the matcher and for the listing alike, so a fault met while
// expanding a directory must come through without a path or prefix added.
constexpr char kSyntaxError[] = "syntax error in pattern";

// Flattens Expected<bool> for the table: kBadPattern stands for the error, the other two for the
// values true and false.
enum Outcome { kMatch, kNoMatch, kBadPattern };

// Pairs of rows fix when a fault counts. "a[" against "b" fails at the literal a, so it is a plain
// mismatch; against "a" the literal fits, matching arrives at the open class, and the result is an
// error although the name is used up.
TEST(MatchPatternTest, Cases) {
  struct Case {
    const char* description;
    // A hex escape in a C++ literal swallows every hex digit after it, so a new row must not put a
    // letter from a to f or a digit straight behind one; split the literal there.
    const char* pattern;
    // Characters are UTF-8: C3 A9 is one character in two bytes, while E2 82 is the start of a
    // three-byte one and so needs two question marks. Ranges go by code point: "_" (0x5F) lies
    // between "Z" (0x5A) and "a" (0x61), hence in [A-z].
    const char* name;
    Outcome want;
  } cases[] = {
      {"literal", "abc", "abc", kMatch},
      {"whole name must match", "abc", "abcd", kNoMatch},
      {"name too short", "abc", "ab", kNoMatch},
      {"letter case counts", "*-dashboard.json", "a-Dashboard.json", kNoMatch},
      {"star matches empty run", "*-dashboard.json", "-dashboard.json", kMatch},
      {"star takes leading dot", "*-dashboard.json", ".x-dashboard.json", kMatch},
      {"suffix after match", "*-dashboard.json", "a-dashboard.json.bak", kNoMatch},
      {"missing hyphen", "*-dashboard.json", "dashboard.json", kNoMatch},
      {"last chunk anchored at end", "*-dashboard.json", "a-dashboard.json-dashboard.json", kMatch},
      {"star retried past first fit", "*ab", "aab", kMatch},
      {"middle chunk leftmost", "a*b*c", "axbybzc", kMatch},
      {"middle chunk missing", "a*b*c", "axxc", kNoMatch},
      {"trailing star", "a*", "a", kMatch},
      {"stars collapse", "a**b", "axyb", kMatch},
      {"star does not cross slash", "*", "a/b", kNoMatch},
      {"star before slash", "*/b", "a/b", kMatch},
      {"inner star does not cross slash", "a*b", "a/b", kNoMatch},
      {"question mark", "a?c", "abc", kMatch},
      {"question mark not slash", "a?c", "a/c", kNoMatch},
      {"question mark needs a character", "ab?", "ab", kNoMatch},
      {"question mark takes whole UTF-8 character", "?", "\xC3\xA9", kMatch},
      {"two question marks on one character", "??", "\xC3\xA9", kNoMatch},
      {"invalid byte is one character", "?", "\xFF", kMatch},
      {"truncated sequence is one character per byte", "??", "\xE2\x82", kMatch},
      {"class item", "[abc]", "b", kMatch},
      {"class miss", "[abc]", "d", kNoMatch},
      {"class takes one character", "[abc]", "ab", kNoMatch},
      {"range inclusive low", "[a-c]", "a", kMatch},
      {"range inclusive high", "[a-c]", "c", kMatch},
      {"outside range", "[a-c]", "d", kNoMatch},
      {"range by character code", "[A-z]", "_", kMatch},
      {"reversed range holds nothing", "[z-a]", "m", kNoMatch},
      {"negated miss", "[^a-c]", "b", kNoMatch},
      {"negated hit", "[^a-c]", "d", kMatch},
      {"caret later is an item", "[a^]", "^", kMatch},
      {"UTF-8 class item", "[\xC3\xA9]", "\xC3\xA9", kMatch},
      {"UTF-8 range by code point", "[\xC3\xA0-\xC3\xBC]", "\xC3\xA9", kMatch},
      {"negated class takes whole character", "[^\xC3\xA9]", "\xC3\xA9", kNoMatch},
      {"star steps by whole characters", "*[^\xC3\xA9]", "\xC3\xA9", kNoMatch},
      {"negated class on invalid byte", "[^a]", "\xFF", kMatch},
      {"closing bracket after an item, then literal", "[a]]", "a]", kMatch},
      {"escaped star", "\\*", "*", kMatch},
      {"escaped star is literal", "\\*", "a", kNoMatch},
      {"escaped letter", "\\a", "a", kMatch},
      {"escaped bracket in class", "[\\]]", "]", kMatch},
      {"escaped hyphen in class", "[a\\-z]", "-", kMatch},
      {"escaped hyphen is no range", "[a\\-z]", "b", kNoMatch},
      {"negated escaped bracket", "[^\\]]", "a", kMatch},
      {"star inside class is an item", "[*]x", "*x", kMatch},
      {"unclosed class", "[", "a", kBadPattern},
      {"unclosed class with item", "[a", "a", kBadPattern},
      {"empty class", "[]", "a", kBadPattern},
      {"empty negated class", "[^]", "a", kBadPattern},
      {"bracket first in class", "[]a]", "]", kBadPattern},
      {"range without upper end", "[a-]", "a", kBadPattern},
      {"unescaped hyphen first", "[-a]", "-", kBadPattern},
      {"second hyphen in range", "[a-b-c]", "a", kBadPattern},
      {"backslash at end", "a\\", "a", kBadPattern},
      {"backslash at end of class", "[a\\", "a", kBadPattern},
      {"mismatch before the fault", "a[", "b", kNoMatch},
      {"name used up at the fault", "a[", "a", kBadPattern},
      {"mismatch before backslash at end", "[a]\\", "b", kNoMatch},
      {"match up to backslash at end", "[a]\\", "a", kBadPattern},
      {"star chunk never fits before the fault", "*b[", "xyz", kNoMatch},
      {"star chunk fits later and reaches the fault", "*b[", "xby", kBadPattern},
      {"fault after a failing literal", "x*[", "y", kNoMatch},
      {"fault reached at once behind star", "*[", "a/b", kBadPattern},
      {"later chunk never reached", "a*b*[", "ac", kNoMatch},
  };
  for (const auto& c : cases) {
    const Expected<bool> got = MatchPattern(c.pattern, c.name);
    if (c.want == kBadPattern) {
      // Fatal, because the next line reads error(), which only a failed result has. It ends the
      // whole test, so the rows after it do not run.
      ASSERT_FALSE(got.has_value()) << c.description;
      EXPECT_EQ(got.error().Message(), kSyntaxError) << c.description;
    } else {
      // The streamed error() is evaluated only when the assertion fails, which is just when there
      // is an error to read.
      ASSERT_TRUE(got.has_value()) << c.description << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want == kMatch) << c.description;
    }
  }
}

TEST(MatchPatternTest, ManyStarsStayFast) {
  // Exponential backtracking would not finish on this.
  const std::string name(2000, 'a');
  // The name has no b, so the last chunk fits nowhere, however the stars share out the letters. No
  // time is measured: a slow matcher shows as a test that does not end.
  const Expected<bool> got = MatchPattern("a*a*a*a*a*a*a*a*a*a*a*a*a*b", name);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

// Lists `pattern` and expects success.
std::vector<std::string> listOk(const std::string& pattern) {
  Expected<std::vector<std::string>> got = ListMatches(pattern);
  // EXPECT rather than ASSERT, as a fatal assertion needs a function returning void. After a
  // failure the caller gets an empty list, and a test that wants an empty list is still marked
  // failed here.
  EXPECT_TRUE(got.has_value()) << pattern << ": " << got.error().Message();
  return got.value_or(std::vector<std::string>{});
}

// Makes the last path component only, so parents come first. A failed ASSERT leaves this helper,
// not the test that called it.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// The target comes first, as in symlink(2), and need not exist, which is how a dangling link is
// made.
void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

class ListMatchesTest : public ::testing::Test {
 protected:
  // Special characters in `watchDir` are not escaped, so a directory called "[x]" becomes part of
  // the pattern.
  std::string pattern(const std::string& watchDir) const {
    return JoinPath(watchDir, "*-dashboard.json");
  }
  // GoogleTest builds a new fixture object for each test, so entries made by one test cannot turn
  // up in another's listing.
  testlib::TempDir temp_;
};

TEST_F(ListMatchesTest, EntriesOfEveryKindInByteOrder) {
  for (const char* name : {"a-dashboard.json", "B-dashboard.json", ".x-dashboard.json",
                           "-dashboard.json", "a-dashboard.json.bak", "a-Dashboard.json",
                           "dashboard.json"}) {
    temp_.WriteFile(name, "{}");
  }
  makeDir(temp_.Sub("sub-dashboard.json"));
  // "nowhere" is never created: a listing that followed links to check its entries would lose this
  // one.
  makeLink(temp_.Sub("nowhere"), temp_.Sub("gone-dashboard.json"));

  const std::string dir = temp_.Path();
  // Byte order puts "-" (0x2D) before "." (0x2E), then "B" (0x42), then "a" (0x61). The slash at
  // the end of the directory must not show up doubled in the results.
  EXPECT_EQ(listOk(pattern(dir + "/")),
            (std::vector<std::string>{dir + "/-dashboard.json", dir + "/.x-dashboard.json",
                                      dir + "/B-dashboard.json", dir + "/a-dashboard.json",
                                      dir + "/gone-dashboard.json",
                                      dir + "/sub-dashboard.json"}));
}

TEST_F(ListMatchesTest, WatchDirSpellings) {
  // The joined pattern is cleaned lexically: "a/.." goes even though a leads elsewhere.
  makeDir(temp_.Sub("dash"));
  temp_.WriteFile("dash/a-dashboard.json", "{}");
  makeDir(temp_.Sub("elsewhere"));
  makeDir(temp_.Sub("elsewhere/deep"));
  makeDir(temp_.Sub("elsewhere/dash"));
  temp_.WriteFile("elsewhere/dash/other-dashboard.json", "{}");
  // The kernel would follow a to elsewhere/deep, step up, and find elsewhere/dash with
  // other-dashboard.json. Lexical cleaning gives dash instead, so the file listed tells which
  // reading was used.
  makeLink(temp_.Sub("elsewhere/deep"), temp_.Sub("a"));
  makeDir(temp_.Sub("work"));

  EXPECT_EQ(pattern("/srv/dash/"), "/srv/dash/*-dashboard.json");
  EXPECT_EQ(pattern("/srv/a/../dash"), "/srv/dash/*-dashboard.json");
  // A leading ".." has no component before it to cancel, so it stays; "." below vanishes and
  // leaves a pattern with no directory part.
  EXPECT_EQ(pattern("../dash"), "../dash/*-dashboard.json");
  EXPECT_EQ(pattern("/"), "/*-dashboard.json");
  EXPECT_EQ(pattern("."), "*-dashboard.json");

  EXPECT_EQ(listOk(pattern(temp_.Path() + "/a/../dash")),
            std::vector<std::string>{temp_.Sub("dash/a-dashboard.json")});

  // Relative spellings, from inside the temp dir; the old working directory comes back after.
  const int oldCwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The working directory belongs to the whole process, so a descriptor to the old one is kept for
  // fchdir to return to.
  ASSERT_GE(oldCwd, 0);
  ASSERT_EQ(::chdir(temp_.Sub("dash").c_str()), 0);
  const std::vector<std::string> dot = listOk(pattern("."));
  ASSERT_EQ(::chdir(temp_.Sub("work").c_str()), 0);
  const std::vector<std::string> parent = listOk(pattern("../dash"));
  ASSERT_EQ(::fchdir(oldCwd), 0);
  ::close(oldCwd);

  // Results keep the spelling of the pattern: a bare name here, without "./", and a path still
  // starting with "../" below.
  EXPECT_EQ(dot, std::vector<std::string>{"a-dashboard.json"});
  EXPECT_EQ(parent, std::vector<std::string>{"../dash/a-dashboard.json"});
}

TEST_F(ListMatchesTest, SymlinkToDirectoryIsListed) {
  makeDir(temp_.Sub("real"));
  temp_.WriteFile("real/a-dashboard.json", "{}");
  makeLink(temp_.Sub("real"), temp_.Sub("link"));
  // The paths must go through link as given, not be resolved to real.
  EXPECT_EQ(listOk(pattern(temp_.Sub("link"))),
            std::vector<std::string>{temp_.Sub("link/a-dashboard.json")});
}

TEST_F(ListMatchesTest, NothingToList) {
  temp_.WriteFile("file", "x");
  makeDir(temp_.Sub("empty"));
  // Gives the last row a near miss: the name contains the wanted ending but does not stop there.
  temp_.WriteFile("x-dashboard.json.bak", "x");
  struct Case {
    const char* description;
    std::string watchDir;
  } cases[] = {
      {"missing directory", temp_.Sub("missing")},
      {"file in place of the directory", temp_.Sub("file")},
      {"empty directory", temp_.Sub("empty")},
      {"no matching entry", temp_.Path()},
  };
  for (const auto& c : cases) {
    Expected<std::vector<std::string>> got = ListMatches(pattern(c.watchDir));
    // A directory that is absent, or is really a file, counts as having no matches; it is not an
    // error.
    ASSERT_TRUE(got.has_value()) << c.description;
    EXPECT_TRUE(got->empty()) << c.description;
  }
}

TEST_F(ListMatchesTest, DirectoryPartIsExpanded) {
  for (const char* dir : {"d1", "d2", "x", "[x]", "ab", "a\\b"}) makeDir(temp_.Sub(dir));
  // d? fits d3 as well, so the expansion has to drop it quietly instead of failing on a file it
  // cannot list.
  temp_.WriteFile("d3", "matches d? but is no directory");
  for (const char* dir : {"d1", "d2", "x", "[x]", "ab", "a\\b"}) {
    // Each file carries its directory's name, so a result shows which directory it was found in.
    temp_.WriteFile(std::string(dir) + "/" + dir + "-dashboard.json", "{}");
  }
  EXPECT_EQ(listOk(pattern(temp_.Sub("d?"))),
            (std::vector<std::string>{temp_.Sub("d1/d1-dashboard.json"),
                                      temp_.Sub("d2/d2-dashboard.json")}))
      << "each expanded directory in order";
  EXPECT_EQ(listOk(pattern(temp_.Sub("[x]"))),
            std::vector<std::string>{temp_.Sub("x/x-dashboard.json")})
      << "a directory named [x] is read as a pattern";
  // Were the backslash read as an escape, a\b would mean "ab" and the listing would come from that
  // directory, which exists for this reason.
  EXPECT_EQ(listOk(pattern(temp_.Sub("a\\b"))),
            std::vector<std::string>{temp_.Sub("a\\b/a\\b-dashboard.json")})
      << "a backslash alone is no pattern";
}

TEST_F(ListMatchesTest, MalformedPatternOnlyWhenReached) {
  makeDir(temp_.Sub("holder"));
  makeDir(temp_.Sub("holder/[x"));
  temp_.WriteFile("holder/[x/a-dashboard.json", "{}");
  makeDir(temp_.Sub("empty"));
  temp_.WriteFile("a-dashboard.json", "{}");

  // The fault sits in the directory part, so it is met while the entries of holder are matched,
  // before any file name is looked at.
  Expected<std::vector<std::string>> got = ListMatches(pattern(temp_.Sub("holder/[x")));
  ASSERT_FALSE(got.has_value()) << "the entry [x leads matching to the open class";
  EXPECT_EQ(got.error().Message(), kSyntaxError);

  got = ListMatches(temp_.Sub("[a"));
  ASSERT_FALSE(got.has_value()) << "malformed name part";
  EXPECT_EQ(got.error().Message(), kSyntaxError);

  EXPECT_EQ(listOk(pattern(temp_.Sub("empty/[x"))), std::vector<std::string>{})
      << "no entry reaches the open class";
  EXPECT_EQ(listOk(temp_.Sub("missing/[a")), std::vector<std::string>{})
      << "no names to match in a missing directory";
  // a-dashboard.json runs out where the pattern wants x, and holder and empty differ at the first
  // letter, so none gets as far as the bracket.
  EXPECT_EQ(listOk(temp_.Sub("a-dashboard.jsonx[")), std::vector<std::string>{})
      << "every name fails before the fault";
}

// A directory that opens but whose reading fails: the network directory of a process that has
// ended but is not reaped yet (its namespaces are gone). The listing gives the failure instead of
// passing for complete.
TEST_F(ListMatchesTest, AFailedReadIsTheListingsError) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
  // would otherwise run a second time in the child.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, which keeps its /proc entry in place and its pid from being
  // reused until the waitpid below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  const std::string dir = "/proc/" + std::to_string(child) + "/net";
  int readErrno = 0;
  if (DIR* stream = ::opendir(dir.c_str())) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared first.
    errno = 0;
    if (::readdir(stream) == nullptr) readErrno = errno;
    ::closedir(stream);
  }
  // Has to run before the child is reaped, since its /proc directory goes away then.
  Expected<std::vector<std::string>> got = ListMatches(pattern(dir));
  ::waitpid(child, nullptr, 0);
  // Also skips when opendir failed, as readErrno is then still 0. Coming after the waitpid, the
  // skip leaves no zombie behind.
  if (readErrno != EINVAL) GTEST_SKIP() << "reading " << dir << " does not fail on this kernel";
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "invalid argument");
}

}  // namespace
}  // namespace support
