/* Counts the heap allocations of the process it is preloaded into.
 *
 *   gcc -O2 -shared -fPIC -o malloc_count.so bench/malloc_count.c
 *   MALLOC_COUNT_FILE=/tmp/counts LD_PRELOAD=./malloc_count.so PROGRAM ...
 *
 * Every malloc, calloc, realloc, aligned allocation and free is counted; on SIGUSR2 the counts
 * so far are written, as "allocations frees" on one line, to the file MALLOC_COUNT_FILE names
 * (replacing what it held). The allocator itself is glibc's, reached through its __libc_ names,
 * so nothing here allocates. bench/allocations.py reads the figure per request from it.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* p);

static unsigned long allocations;
static unsigned long frees;

static void count(unsigned long* counter) {
  __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
  count(&allocations);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count(&allocations);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  count(&allocations);
  return __libc_realloc(p, size);
}

void free(void* p) {
  if (p == NULL) return;
  count(&frees);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
  count(&allocations);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count(&allocations);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  count(&allocations);
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return 12; /* ENOMEM */
  *out = p;
  return 0;
}

static void report(int signal) {
  (void)signal;
  const char* path = getenv("MALLOC_COUNT_FILE");
  if (path == NULL) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%lu %lu\n", __atomic_load_n(&allocations, __ATOMIC_RELAXED),
                   __atomic_load_n(&frees, __ATOMIC_RELAXED));
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

__attribute__((constructor)) static void start(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = report;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, NULL);
}
