// olkpack's scratch files beside an output (NAME.olkpack-XXXXXX of diff,
// .olkpack-installer-XXXXXX/ of installer) do not outlive a run: an
// interrupted run removes its own, and the next run on that output removes
// those of a killed one, but never those of a run still going.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "olkpack_fixture.h"

extern char** environ;

using namespace olkpack_test;

namespace {

namespace fs = std::filesystem;

// Bytes no delta helps with: a diff of two such files takes seconds.
std::string Noise(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::set<std::string> Without(std::set<std::string> all, const std::set<std::string>& some) {
  for (const std::string& name : some) all.erase(name);
  return all;
}

class ScratchCleanupTest : public OlkpackTest {
 protected:
  void SetUp() override {
    OlkpackTest::SetUp();
    WriteFile("slow/old/f.bin", Noise(3 << 20, 1));
    WriteFile("slow/new/f.bin", Noise(3 << 20, 2));
    WriteFile("quick/old/f.bin", Bytes(5000, 1));
    WriteFile("quick/new/f.bin", Bytes(5000, 1) + "+");
    WriteFile("stub.exe", "MZ" + Bytes(3000, 2));
    WriteFile("engine.dll", "MZ" + Bytes(2000, 3));
    fs::create_directory(root() / "out");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    OlkpackTest::TearDown();
  }

  std::vector<std::string> Command(const std::string& command, const std::string& trees) {
    if (command == "diff")
      return {"diff", trees + "/old", trees + "/new", "-o", "out/p.pat", "-f", "--threads", "1", "--quiet"};
    return {"installer", "--from", "1", "--to", "2", trees + "/old", trees + "/new", "--stub", "stub.exe",
            "--engine", "engine.dll", "-o", "out/i.exe", "-f", "--threads", "1", "--quiet"};
  }

  // Starts olkpack without waiting for it.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(OLKPACK_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "logs/started.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, OLKPACK_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(started, 0);
    started_.insert(pid);
    return pid;
  }
  // Sends `signal` and returns how the process ended.
  int Stop(pid_t pid, int signal) {
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    started_.erase(pid);
    return status;
  }

  // Entries of out/ (recursively) whose names contain ".olkpack-"; read
  // again when a run removed a folder while it was being read.
  std::set<std::string> Scratch() {
    for (;;) {
      std::set<std::string> names;
      std::error_code ec;
      for (fs::recursive_directory_iterator e(root() / "out", ec), end; !ec && e != end; e.increment(ec))
        if (e->path().filename().string().find(".olkpack-") != std::string::npos)
          names.insert(fs::relative(e->path(), root() / "out").string());
      if (!ec) return names;
    }
  }
  // Waits (up to a minute) until the run is inside its diff: the patch
  // data's scratch file exists (for installer, inside its scratch folder).
  std::set<std::string> WaitForDiff(const std::set<std::string>& others = {}) {
    for (int i = 0; i < 6000; ++i) {
      std::set<std::string> now = Scratch();
      for (const std::string& name : now)
        if (!others.count(name) && name.find(".pat.olkpack-") != std::string::npos) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no diff started: " << ReadFile("logs/started.txt");
    return {};
  }

 private:
  std::set<pid_t> started_;
};

TEST_F(ScratchCleanupTest, AnInterruptedRunRemovesItsScratch) {
  for (const char* command : {"diff", "installer"}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(command) + " " + strsignal(signal));
      const pid_t pid = Start(Command(command, "slow"));
      EXPECT_FALSE(WaitForDiff().empty());
      const int status = Stop(pid, signal);
      // Ended by the signal itself, as the shell expects (exit status 128+N).
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_TRUE(fs::is_empty(root() / "out")) << *Scratch().begin();
    }
  }
}

TEST_F(ScratchCleanupTest, TheNextRunRemovesAKilledRunsScratchButNotALiveRuns) {
  for (const char* command : {"diff", "installer"}) {
    SCOPED_TRACE(command);
    const std::string output = std::string("out/") + (std::string(command) == "diff" ? "p.pat" : "i.exe");
    // Names that are not the tool's own stay, whatever they look like.
    WriteFile(output + ".olkpack-notes.txt", "mine");
    WriteFile("out/.olkpack-installer-", "mine");

    const std::set<std::string> mine = Scratch();

    const pid_t killed = Start(Command(command, "slow"));
    const std::set<std::string> left = Without(WaitForDiff(mine), mine);
    EXPECT_TRUE(WIFSIGNALED(Stop(killed, SIGKILL)));
    ASSERT_FALSE(left.empty());
    ASSERT_EQ(Without(Scratch(), mine), left) << "a killed run leaves its scratch";

    const pid_t live = Start(Command(command, "slow"));
    const std::set<std::string> before = Scratch();
    const std::set<std::string> held = Without(WaitForDiff(before), before);
    Result next = Run(Command(command, "quick"));
    EXPECT_EQ(next.status, 0) << next.err;
    // The runs after it took the killed run's scratch, not the live run's.
    const std::set<std::string> now = Scratch();
    for (const std::string& name : left) EXPECT_EQ(now.count(name), 0u) << name;
    for (const std::string& name : held) EXPECT_EQ(now.count(name), 1u) << name;

    Stop(live, SIGINT);
    EXPECT_EQ(Scratch(), (std::set<std::string>{output.substr(4) + ".olkpack-notes.txt", ".olkpack-installer-"}));
    EXPECT_TRUE(fs::is_regular_file(root() / output));
    fs::remove_all(root() / "out");
    fs::create_directory(root() / "out");
  }
}

}  // namespace
