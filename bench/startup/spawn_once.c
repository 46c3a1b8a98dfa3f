/* The start-up benchmark's stopwatch for short-lived launches: starts PROGRAM once with the
 * environment it was given, waits for its end and prints one line:
 *   <wall time from start to end, microseconds> <peak resident set, KiB> <exit code or -signal>
 *   murvane_bench_spawn_once PROGRAM [ARGUMENTS...]
 * It is written in C and stays small: the peak that wait4 reports for the child includes what
 * this process had mapped when it started the child, so it is the floor of every figure. */
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) {
    perror("posix_spawn");
    return 2;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long micros = (long long)(end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_nsec - start.tv_nsec) / 1000;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  printf("%lld %ld %d\n", micros, usage.ru_maxrss, code);
  return 0;
}
