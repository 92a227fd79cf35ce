/*
 * Exercises openBrowser and openFolder through BrowserEnvironment, with a map-backed getenv and an
 * in-memory stream so no real variables or terminal are used. fakeOpener writes a shell script
 * into the temporary directory that records its arguments and environment to files. The tests read
 * those files back to see exactly what the opener was given.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;

class BrowserTest : public ::testing::Test {
 protected:
  // Every test writes under dir_, so an empty temporary path stops the test before it writes
  // anywhere.
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
  }
  TempDir tmp_;

  BrowserEnvironment env(std::map<std::string, std::string> vars) {
    BrowserEnvironment e;
    // Only the listed variables are visible; the map is captured by value so the function stays
    // valid after env returns.
    e.getenv = [vars](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    e.out = &out_;
    return e;
  }
  // A stand-in for xdg-open that records its arguments and environment.
  std::string fakeOpener(int exitCode) {
    std::string path = dir_ + "/fake-open";
    // Arguments are printed one per line to args and the environment to env; the exit code sets
    // the outcome runOpener sees.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > '" << dir_ << "/args'\n"
                        << "env > '" << dir_ << "/env'\n"
                        << "exit " << exitCode << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
  std::ostringstream out_;
};

TEST_F(BrowserTest, BrowserLogReceivesEachURL) {
  std::string logPath = dir_ + "/opened.log";
  // The log path wins even with DISPLAY set, and each call appends its own line.
  auto e = env({{"VORNA_BROWSER_LOG", logPath}, {"DISPLAY", ":0"}});
  ASSERT_TRUE(openBrowser("http://127.0.0.1:19188/@admin", e));
  ASSERT_TRUE(openBrowser("https://127.0.0.1:19188/manage", e));
  auto text = readFile(logPath);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "http://127.0.0.1:19188/@admin\nhttps://127.0.0.1:19188/manage\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(BrowserTest, HeadlessHostPrintsTheURL) {
  // No variables at all selects the headless print path.
  ASSERT_TRUE(openBrowser("http://localhost:19188/@admin", env({})));
  EXPECT_EQ(out_.str(), "Vorna admin URL: http://localhost:19188/@admin\n");
}

TEST_F(BrowserTest, DisplayRunsTheOpenerWithoutSecrets) {
  ::setenv("GITHUB_TOKEN", "secret-token-value", 1);
  // The token variable lives in the real process environment, which the opener's scrubbed
  // environment must not carry; it is unset again before any assertion can return early.
  auto e = env({{"WAYLAND_DISPLAY", "wayland-0"}});
  e.opener = fakeOpener(0);
  auto st = openBrowser("http://localhost:19188/@admin", e);
  ::unsetenv("GITHUB_TOKEN");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*readFile(dir_ + "/args"), "http://localhost:19188/@admin\n");
  auto childEnv = readFile(dir_ + "/env");
  ASSERT_TRUE(childEnv);
  EXPECT_EQ(childEnv->find("secret-token-value"), std::string::npos);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(BrowserTest, OpenerFailureIsReported) {
  auto e = env({{"DISPLAY", ":0"}});
  e.opener = fakeOpener(3);
  // A nonzero exit within the wait is reported with its status, and a missing opener fails at
  // spawn.
  auto st = openBrowser("http://localhost:19188/@admin", e);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exited with status 3"), std::string::npos) << st.error().message();

  e.opener = dir_ + "/missing-opener";
  EXPECT_FALSE(openBrowser("http://localhost:19188/@admin", e));
}

TEST_F(BrowserTest, OnlyHttpURLsAreOpened) {
  std::string logPath = dir_ + "/opened.log";
  auto e = env({{"VORNA_BROWSER_LOG", logPath}});
  // Refused URLs must not even reach the log file, checked afterwards by its absence.
  for (std::string bad : {"", "-x", "--help", "file:///etc/passwd", "javascript:alert(1)", "/tmp/x"}) {
    EXPECT_FALSE(openBrowser(bad, e)) << bad;
  }
  EXPECT_FALSE(fs::exists(logPath));
}

TEST_F(BrowserTest, FoldersOpenOnlyWithADisplayAndAnAbsolutePath) {
  EXPECT_FALSE(hostCanShowFolders(env({})));
  EXPECT_FALSE(openFolder("/srv/wallpapers", env({})));
  auto e = env({{"DISPLAY", ":0"}});
  EXPECT_TRUE(hostCanShowFolders(e));
  e.opener = fakeOpener(0);
  // Bad paths are refused before the opener runs, shown by args not existing; a path containing a
  // space arrives as one argument.
  for (std::string bad : {"", "-x", "relative/dir"}) EXPECT_FALSE(openFolder(bad, e)) << bad;
  EXPECT_FALSE(fs::exists(dir_ + "/args"));
  ASSERT_TRUE(openFolder("/srv/my wallpapers", e));
  EXPECT_EQ(*readFile(dir_ + "/args"), "/srv/my wallpapers\n");
}

}  // namespace
}  // namespace vorna::platform
