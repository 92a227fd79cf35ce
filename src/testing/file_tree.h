// A folder of awkward entries for the tests of file routes: odd names,
// links of every kind and a FIFO. Built under a TempDir.
//
//   root/
//     plain.txt                "hello\n"
//     with space.txt           spaces in the name
//     中文 文件.txt              Chinese and a blank
//     .hidden                  a dot-file
//     new\nline.txt            a line feed in the name
//     bad-\xff\xfe.bin         bytes that are not UTF-8
//     <255 × 'n'>              the longest name a folder may hold
//     sub/inner.txt            a folder with one file
//     link-file  -> plain.txt  a link to a file
//     link-dir   -> sub        a link to a folder
//     broken     -> missing    a link to nothing
//     loop-a -> loop-b, loop-b -> loop-a   a cycle
//     escape     -> <outside>  a link out of the tree (outside/secret.txt)
//     fifo                     a named pipe
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::testkit {

struct OddFileTree {
  TempDir dir;
  std::string root;     // dir/root
  std::string outside;  // dir/outside, holding secret.txt

  static std::string longName() { return std::string(255, 'n'); }
  static std::string newlineName() { return "new\nline.txt"; }
  static std::string badUTF8Name() { return "bad-\xff\xfe.bin"; }

  OddFileTree() {
    root = dir.file("root");
    outside = dir.file("outside");
    mkdirAll(root + "/sub");
    mkdirAll(outside);
    put(outside + "/secret.txt", "secret");
    put(root + "/plain.txt", "hello\n");
    put(root + "/with space.txt", "space");
    put(root + "/中文 文件.txt", "中文");
    put(root + "/.hidden", "h");
    put(root + "/" + newlineName(), "nl");
    put(root + "/" + badUTF8Name(), "\xff");
    put(root + "/" + longName(), "long");
    put(root + "/sub/inner.txt", "inner");
    link("plain.txt", root + "/link-file");
    link("sub", root + "/link-dir");
    link("missing", root + "/broken");
    link("loop-b", root + "/loop-a");
    link("loop-a", root + "/loop-b");
    link(outside, root + "/escape");
    ::mkfifo((root + "/fifo").c_str(), 0644);
  }

  static void put(const std::string& path, std::string_view text) { (void)writeFile(path, text, 0644); }
  static void link(const std::string& target, const std::string& at) { (void)::symlink(target.c_str(), at.c_str()); }
};

}  // namespace vorna::testkit
