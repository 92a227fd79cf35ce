/*
 * Tests the label rules and the hostnamectl path of renameHostname. systemdMarker points at the
 * temp folder so the tool path is taken, and a shell script stands in for the tool.
 */
#include "platform/hostname.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::platform {
namespace {

TEST(HostnameLabel, Rules) {
  EXPECT_TRUE(isHostnameLabel("a"));
  EXPECT_TRUE(isHostnameLabel("vorna-1"));
  EXPECT_TRUE(isHostnameLabel(std::string(63, 'z')));
  // Space, semicolon, newline, dot, 64 bytes and an embedded NUL are each refused; the length-3
  // constructor keeps the NUL that would otherwise end the literal.
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "a b", "a;b", "a\nb", "a.b", std::string(64, 'z'), std::string("a\0b", 3)})
    EXPECT_FALSE(isHostnameLabel(bad)) << bad;
}

// The systemd path through a fake tool: the name travels as one argument
// after "--", and a refusal that names permissions keeps its kind.
TEST(HostnameRename, ThroughTheToolWithAnArgumentVector) {
  TempDir dir;
  ASSERT_TRUE(dir.write("args", ""));
  std::string tool = dir.file("hostnamectl");
  // The script appends each argument, one per line, to the args file. As the third argument,
  // "deny" prints Access denied to stderr and exits 1, and "fails" exits 3 with no output.
  ASSERT_TRUE(dir.write("hostnamectl", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + dir.file("args") +
                                           "'; done\n[ \"$3\" = deny ] && { echo 'Access denied' >&2; exit 1; }\n"
                                           "[ \"$3\" = fails ] && exit 3\nexit 0\n"));
  ::chmod(tool.c_str(), 0755);
  HostnameOptions o;
  o.systemdMarker = dir.path();
  o.hostnamectl = tool;
  o.hostnameFile = dir.file("hostname");
  ASSERT_TRUE(renameHostname(Context::background(), "vorna-test", o));
  EXPECT_EQ(dir.read("args"), "set-hostname\n--\nvorna-test\n");
  auto denied = renameHostname(Context::background(), "deny", o);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is(kErrHostnamePermission));
  // The tool's trimmed output becomes the detail after the permission prefix.
  EXPECT_EQ(denied.error().message(), "hostname change requires elevated permission: Access denied");
  auto failed = renameHostname(Context::background(), "fails", o);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is(kErrHostnamePermission));
  // Refused before anything runs.
  auto bad = renameHostname(Context::background(), "a;reboot", o);
  ASSERT_FALSE(bad);
  // The file lists only the three earlier calls, which shows "a;reboot" was refused before the
  // tool ran.
  EXPECT_EQ(dir.read("args"), "set-hostname\n--\nvorna-test\nset-hostname\n--\ndeny\nset-hostname\n--\nfails\n");
  // The tool path never writes the host-name file.
  EXPECT_FALSE(pathExists(o.hostnameFile));
}

TEST(HostnameRename, ToolDeadline) {
  TempDir dir;
  std::string tool = dir.file("hostnamectl");
  ASSERT_TRUE(dir.write("hostnamectl", "#!/bin/sh\nexec sleep 30\n"));
  ::chmod(tool.c_str(), 0755);
  HostnameOptions o;
  o.systemdMarker = dir.path();
  o.hostnamectl = tool;
  // The 200 ms deadline cuts the 30-second sleep short; the result must be a plain failure, not a
  // permission error.
  o.deadline = std::chrono::milliseconds(200);
  auto s = renameHostname(Context::background(), "abc", o);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(kErrHostnamePermission));
}

}  // namespace
}  // namespace vorna::platform
