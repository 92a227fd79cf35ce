// A stand-in tunnel tool for tests: an ELF program for this machine that
// prints one line with its arguments and then waits for a signal. The test
// packer appends a trailer to the file ("\nVORNA-FAKE-TOOL <version> <mode>\n");
// the program reads it back from its own image, so every packed version has
// its own bytes and digest. Mode "exit" makes it end at once with status 3
// (a kernel that does not come up).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fcntl.h>

int main(int argc, char** argv) {
  char tail[256] = {0};
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    off_t end = lseek(fd, 0, SEEK_END);
    off_t from = end > 200 ? end - 200 : 0;
    ssize_t n = pread(fd, tail, 200, from);
    if (n < 0) n = 0;
    tail[n] = 0;
    close(fd);
  }
  char version[64] = "unknown", mode[16] = "run";
  // The trailer may follow binary bytes that hold a zero: search all of it.
  for (int i = 0; i < 200; i++) {
    if (memcmp(tail + i, "VORNA-FAKE-TOOL ", 16) == 0) {
      sscanf(tail + i + 16, "%63s %15s", version, mode);
      break;
    }
  }
  printf("fake kernel %s", version);
  for (int i = 1; i < argc; i++) printf(" %s", argv[i]);
  printf("\n");
  fflush(stdout);
  // _exit: no exit-time work (a sanitizer's leak check) keeps it alive a moment longer.
  if (strcmp(mode, "exit") == 0) _exit(3);
  for (;;) pause();
}
