// A large file in a diff: progress within it, and --memory.
//
// The pair is far apart (every match short), so the diff takes the suffix
// sort and the matcher, the slow phases, and not the linear pass for
// near-identical files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "memory_limit.h"
#include "olkpack_fixture.h"

using namespace olkpack_test;

namespace {

// Under AddressSanitizer the resident size is mostly its shadow and its
// quarantine of freed memory, no part of what the build itself holds.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OLK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(OLK_TEST_ASAN)
constexpr bool kResidentSizeIsTheBuilds = false;
#else
constexpr bool kResidentSizeIsTheBuilds = true;
#endif

// Above the size from which a diff reports progress within a file.
constexpr size_t kLargeSize = 9u << 20;

// OLD: text-like and random runs; NEW: short pieces of OLD from near the
// same place, each after a new byte.
void FarApartPair(std::string* oldBytes, std::string* newBytes) {
  uint32_t x = 12345;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::string old(kLargeSize, '\0');
  for (size_t i = 0; i < old.size(); ++i)
    old[i] = static_cast<char>(i % 8192 < 4096 ? 'a' + next() % 20 : next());
  std::string fresh;
  for (size_t pos = 0; pos + 512 < old.size();) {
    const size_t n = 8 + next() % 200;
    const size_t at = std::min(old.size() - n, pos + next() % 4000 - std::min<size_t>(pos, 2000));
    fresh += old.substr(at, n);
    fresh += static_cast<char>(next());
    pos += n;
  }
  oldBytes->swap(old);
  newBytes->swap(fresh);
}

// "12.5 MiB" and the like, as the progress lines write sizes, in bytes.
double SizeOf(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "KiB") return v * 1024;
  if (unit == "MiB") return v * 1048576;
  if (unit == "GiB") return v * 1073741824;
  return v;
}

class LargeFileTest : public OlkpackTest {
 protected:
  void SetUp() override {
    OlkpackTest::SetUp();
    fs::create_directories(root() / "old" / "data");
    fs::create_directories(root() / "new" / "data");
    std::string oldBytes, newBytes;
    FarApartPair(&oldBytes, &newBytes);
    WriteFile("old/data/big.pak", oldBytes);
    WriteFile("new/data/big.pak", newBytes);
    WriteFile("old/readme.txt", "old\n");
    WriteFile("new/readme.txt", "new\n");
  }

  // olkpack with `args`, and the most memory it held (ru_maxrss of the
  // child alone, not of the tests run before it).
  Result RunMeasured(const std::vector<std::string>& args, long* maxKiB) {
    const std::string out = (root() / "logs" / "m-out.txt").string();
    const std::string err = (root() / "logs" / "m-err.txt").string();
    const pid_t child = fork();
    if (child == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr) || chdir(root().c_str()) != 0)
        _exit(127);
      std::vector<char*> argv = {const_cast<char*>(OLKPACK_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(OLKPACK_PATH, argv.data());
      _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    Result r;
    if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    *maxKiB = usage.ru_maxrss;
    r.out = ReadFile("logs/m-out.txt");
    r.err = ReadFile("logs/m-err.txt");
    return r;
  }
};

TEST_F(LargeFileTest, ProgressCountsBytesWithinTheFileAndNeverPassesTheTotal) {
  // stderr is a file here: the lines form, a line per phase and quarter.
  Result r = Run({"diff", "old", "new", "-o", "shown.pat"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex count(R"(data\\big\.pak: ([a-zA-Z ]+?) ([0-9.]+) (B|KiB|MiB|GiB) of ([0-9.]+) (B|KiB|MiB|GiB))");
  std::set<std::string> phasesBetween;  // phases seen strictly between none and all
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), count); it != std::sregex_iterator(); ++it) {
    const double done = SizeOf((*it)[2], (*it)[3]), total = SizeOf((*it)[4], (*it)[5]);
    EXPECT_LE(done, total) << it->str();
    if (done > 0 && done < total) phasesBetween.insert((*it)[1]);
  }
  for (const char* phase : {"reading", "matching", "writing the delta"})
    EXPECT_TRUE(phasesBetween.count(phase)) << "no count within the file for " << phase << ":\n" << r.err;
  // The sort cannot count: it is named, with an estimate.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(big\.pak: sorting, about \d+m\d\ds left)"))) << r.err;

  // On a terminal, the same within the redrawn line, after the stage's
  // counts. script(1) gives the command a terminal and records it.
  Result shown = RunProgram("script", {"-qfec", Quote(OLKPACK_PATH) + " diff old new -o tty.pat", "logs/tty.txt"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string screen = ReadFile("logs/tty.txt");
  EXPECT_NE(screen.find("\r\033[Kolkpack diff: encoding 2 files ("), std::string::npos) << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(: 0/2 files, 0 B of [0-9.]+ MiB; data\\big\.pak: sorting)")))
      << screen;
  size_t counted = 0;
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), count); it != std::sregex_iterator(); ++it, ++counted)
    EXPECT_LE(SizeOf((*it)[2], (*it)[3]), SizeOf((*it)[4], (*it)[5])) << it->str();
  EXPECT_GT(counted, 0u) << screen;
  EXPECT_TRUE(ReadFile("tty.pat") == ReadFile("shown.pat"));

  // Watching the work does not change it.
  Result quiet = Run({"diff", "old", "new", "-o", "quiet.pat", "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(ReadFile("shown.pat") == ReadFile("quiet.pat"));
}

TEST_F(LargeFileTest, MemoryLimitChoosesFewerThreadsThenBlockMatchingAndStaysUnder) {
  struct Case {
    const char* limit;
    long limitKiB;
    const char* choice;  // in the line that says what it chose
  };
  // Two threads would need more than 200M; one fits with the suffix sort.
  // Under 150M, the big file is matched block by block.
  const Case cases[] = {
      {"200M", 200 << 10, "--memory 200M: 1 thread, about "},
      {"150M", 150 << 10, "--memory 150M: 1 thread, 1 large file matched block by block, about "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    long maxKiB = 0;
    Result r = RunMeasured({"diff", "old", "new", "-o", "limited.pat", "-f", "--threads", "2", "--memory", c.limit}, &maxKiB);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.choice), std::string::npos) << r.err;
    if (kResidentSizeIsTheBuilds) {
      EXPECT_LT(maxKiB, c.limitKiB);
    }
    // What it made still applies.
    fs::remove_all(root() / "client");
    fs::copy(root() / "old", root() / "client", fs::copy_options::recursive);
    Result applied = Run({"apply", "client", "limited.pat", "--quiet", "--no-sync"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(ReadFile("client/data/big.pak") == ReadFile("new/data/big.pak"));
  }

  // A limit no plan reaches fails at once, naming the option, and writes nothing.
  Result r = Run({"diff", "old", "new", "-o", "none.pat", "--memory", "20M", "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("--memory 20M: needs about "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root() / "none.pat"));
}

TEST(MemoryLimitTest, ParsesSizesAsPeopleWriteThem) {
  const struct {
    const char* text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"512M", true, 512ull << 20},      {"2G", true, 2ull << 30},       {"2g", true, 2ull << 30},
      {"1.5GiB", true, 3ull << 29},      {"800MB", true, 800ull << 20},  {"64k", true, 64ull << 10},
      {"1T", true, 1ull << 40},          {"65536", true, 65536},         {"100B", true, 100},
      {"", false, 0},                    {"M", false, 0},                {"0", false, 0},
      {"0.0001K", false, 0},             {"-1G", false, 0},              {"2X", false, 0},
      {"2 G", false, 0},                 {"2GG", false, 0},              {"1.2.3M", false, 0},
      {"99999999999999999999", false, 0}, {"20000000T", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(ParseMemoryLimit(c.text, &bytes), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << "'" << c.text << "'";
    }
  }
}

}  // namespace
