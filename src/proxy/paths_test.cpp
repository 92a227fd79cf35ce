/*
 * Table tests for the path helpers: mapping request paths under a backend base, placing configured
 * add-on paths under it, and matching request paths against a configured token path with and
 * without that base.
 */
#include "proxy/paths.h"

#include <gtest/gtest.h>

namespace vorna::proxy {
namespace {

// The "/apple" case shows the segment-boundary rule for an already based path, and the dot-segment
// cases show that ".." never climbs above the base.
TEST(BackendUpstreamPath, MapsUnderBasePathOnce) {
  struct Case {
    const char *base, *path, *want;
  } cases[] = {
      {"/app", "/", "/app/"},      {"/app", "/x", "/app/x"},     {"/app", "/app", "/app"},
      {"/app", "/app/x", "/app/x"}, {"/app", "/apple", "/app/apple"}, {" /app/ ", "/x", "/app/x"},
      {"", "/x", "/x"},            {"", "", "/"},                {"/app", "x", "/app/x"},
      {"/app", "", "/app/"},       {"/", "/x", "/x"},
      {"/app", "/../etc", "/app/etc"}, {"/app", "/x/../../etc/", "/app/etc/"}, {"/app", "/..", "/app/"},
      {"/app", "/./app/../..", "/app/"}, {"", "/a/../../b", "/b"},   {"/app", "/x/./y/", "/app/x/y/"},
  };
  for (const auto& c : cases) EXPECT_EQ(backendUpstreamPath(c.base, c.path), c.want) << c.base << " " << c.path;
}

TEST(BackendConfiguredPath, PlacesConfiguredPathUnderBase) {
  struct Case {
    const char *base, *conf, *want;
  } cases[] = {
      {"", "/api/login", "/api/login"},   {"/panel", "", "/panel/"},
      {"/panel", "/", "/panel/"},         {"/panel", "/panel/api", "/panel/api"},
      {"/panel", "//api/login", "/panel/api/login"}, {"/panel", "api", "/panel/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(backendConfiguredPath(c.base, c.conf), c.want) << c.base << " " << c.conf;
}

// With base "/panel" and "/api/auth/login", both the bare and the based form match, as do paths
// below them; a longer last segment ("login2") or a parent ("/api/auth") does not.
TEST(MatchesBackendConfiguredPath, TokenPathUnderBase) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/api/auth/login", true},        {"/panel/api/auth/login", true}, {"/api/auth/login2", false},
      {"/api/auth/login/", true},       {"/api/auth", false},            {"/panel/api/auth/login/x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchesBackendConfiguredPath(c.path, "/panel", "/api/auth/login"), c.want) << c.path;
  // A configured "/" or blank path trims to empty and never matches.
  EXPECT_FALSE(matchesAuthTokenPath("/anything", "/"));
  EXPECT_FALSE(matchesAuthTokenPath("/anything", "  "));
}

}  // namespace
}  // namespace vorna::proxy
