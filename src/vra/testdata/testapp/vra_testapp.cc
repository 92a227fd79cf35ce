// vra-testapp: a small native application for the manager's tests. It prints
// its arguments and environment (one line each, with a colour sequence),
// serves HTTP on $VORNA_SOCKET (socket apps) or $VORNA_PORT, answers every
// request with TESTAPP_STATUS (default 200), and obeys:
//   TESTAPP_EXIT=N       exit with code N after TESTAPP_EXIT_AFTER_MS (0)
//   TESTAPP_IGNORE_TERM  ignore SIGTERM; also start a child (same group) that
//                        ignores it and writes its PID to TESTAPP_CHILD_PID
//   TESTAPP_NO_LISTEN    never listen
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static void sleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  printf("\x1b[32mvra-testapp starting\x1b[0m\r\n");
  for (int i = 0; i < argc; i++) printf("arg[%d]=%s\n", i, argv[i]);
  for (char** e = environ; *e; e++) printf("env %s\n", *e);
  const char* ignore = getenv("TESTAPP_IGNORE_TERM");
  if (ignore && *ignore) {
    signal(SIGTERM, SIG_IGN);
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    if (const char* f = getenv("TESTAPP_CHILD_PID")) {
      FILE* out = fopen(f, "w");
      if (out) {
        fprintf(out, "%d", int(child));
        fclose(out);
      }
    }
  }
  const char* exitCode = getenv("TESTAPP_EXIT");
  if (exitCode && *exitCode) {
    const char* after = getenv("TESTAPP_EXIT_AFTER_MS");
    if (after && *after) sleepMs(atol(after));
    printf("exiting with %s\n", exitCode);
    return atoi(exitCode);
  }
  const char* noListen = getenv("TESTAPP_NO_LISTEN");
  if (noListen && *noListen) {
    for (;;) pause();
  }
  int status = 200;
  if (const char* s = getenv("TESTAPP_STATUS")) status = atoi(s);
  int fd;
  const char* port = getenv("VORNA_PORT");
  if (port && *port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(atoi(port)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      perror("bind");
      return 2;
    }
  } else {
    const char* path = getenv("VORNA_SOCKET");
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path ? path : "");
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      perror("bind");
      return 2;
    }
  }
  listen(fd, 16);
  printf("listening\n");
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    ssize_t n = read(c, buf, sizeof buf);
    (void)n;
    char reply[256];
    int len = snprintf(reply, sizeof reply,
                       "HTTP/1.1 %d Test\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", status);
    (void)!write(c, reply, size_t(len));
    close(c);
  }
}
