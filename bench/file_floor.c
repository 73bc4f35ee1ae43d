/* The file floor: the least a server can do per request under the default mode's rules, as a
 * limit to measure troupe against. One thread per CPU the process may use, each with its own
 * listening socket (SO_REUSEPORT) and epoll set; each connection is added to that set once, edge-
 * triggered; every request opens, stats, reads and closes its file anew, and the answer (head and
 * body) leaves in one writev. Files up to 1 MiB; no directories, no ranges, GET only.
 *
 *   gcc -O2 -pthread -o file_floor bench/file_floor.c
 *   (cd TREE && file_floor PORT)        # extra arguments are ignored, as troupe's limit would be
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FILE (1 << 20)
#define IN_SIZE 8192

struct conn {
  int fd;
  size_t in_len;
  char in[IN_SIZE];
  /* an answer the socket did not take whole, sent on the next writable edge */
  char* out;
  size_t out_len, out_off;
  int close_after;
};

static int port;

static int listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    perror("listen");
    exit(1);
  }
  return fd;
}

static void drop(struct conn* c) {
  close(c->fd); /* leaves the epoll set with it */
  free(c->out);
  free(c);
}

/* Sends what is pending; 0 when done, 1 when waiting for room, -1 on failure. */
static int flush_out(struct conn* c) {
  while (c->out_off < c->out_len) {
    ssize_t n = send(c->fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) return 1;
    if (n <= 0) return -1;
    c->out_off += (size_t)n;
  }
  free(c->out);
  c->out = NULL;
  c->out_len = c->out_off = 0;
  return 0;
}

static const char* type_of(const char* path) {
  const char* dot = strrchr(path, '.');
  if (dot && strcmp(dot, ".txt") == 0) return "text/plain";
  if (dot && strcmp(dot, ".html") == 0) return "text/html";
  return "application/octet-stream";
}

/* Answers one request head; 0 to go on, 1 waiting for room, -1 to close. */
static int answer(struct conn* c, const char* head, size_t len, char* body) {
  const char* sp = memchr(head, ' ', len);
  if (!sp) return -1;
  const char* path = sp + 1;
  const char* end = memchr(path, ' ', len - (size_t)(path - head));
  if (!end || *path != '/') return -1;
  char file[1024];
  size_t plen = (size_t)(end - path);
  if (plen + 2 > sizeof file) return -1;
  file[0] = '.';
  memcpy(file + 1, path, plen);
  file[plen + 1] = 0;
  c->close_after = memmem(head, len, "Connection: close", 17) != NULL ||
                   memmem(head, len, "connection: close", 17) != NULL;
  char top[256];
  struct iovec iov[2];
  size_t size = 0;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_FILE) {
    size = (size_t)st.st_size;
    size_t got = 0;
    while (got < size) {
      ssize_t n = read(fd, body + got, size - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    size = got;
    iov[0].iov_len = (size_t)snprintf(top, sizeof top,
                                      "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                                      "Content-Length: %zu\r\n%s\r\n",
                                      type_of(file), size,
                                      c->close_after ? "Connection: close\r\n" : "");
  } else {
    size = 0;
    iov[0].iov_len = (size_t)snprintf(top, sizeof top,
                                      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n%s\r\n",
                                      c->close_after ? "Connection: close\r\n" : "");
  }
  if (fd >= 0) close(fd);
  iov[0].iov_base = top;
  iov[1].iov_base = body;
  iov[1].iov_len = size;
  size_t total = iov[0].iov_len + size;
  ssize_t n = writev(c->fd, iov, 2);
  if (n < 0 && errno != EAGAIN) return -1;
  if (n < 0) n = 0;
  if ((size_t)n == total) return c->close_after ? -1 : 0;
  /* The rest waits for room. */
  c->out = malloc(total - (size_t)n);
  c->out_len = total - (size_t)n;
  c->out_off = 0;
  size_t skip = (size_t)n;
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    if (skip >= iov[i].iov_len) {
      skip -= iov[i].iov_len;
      continue;
    }
    memcpy(c->out + at, (char*)iov[i].iov_base + skip, iov[i].iov_len - skip);
    at += iov[i].iov_len - skip;
    skip = 0;
  }
  return 1;
}

/* Answers the whole heads already read, then reads what arrived; -1 to close. */
static int on_readable(struct conn* c, char* body) {
  for (;;) {
    for (;;) {
      if (c->out) return 0; /* answers wait behind the one still going out */
      char* stop = memmem(c->in, c->in_len, "\r\n\r\n", 4);
      if (!stop) {
        if (c->in_len == IN_SIZE) return -1;
        break;
      }
      size_t len = (size_t)(stop - c->in) + 4;
      int r = answer(c, c->in, len, body);
      memmove(c->in, c->in + len, c->in_len - len);
      c->in_len -= len;
      if (r < 0) return -1;
    }
    size_t room = IN_SIZE - c->in_len;
    ssize_t n = recv(c->fd, c->in + c->in_len, room, 0);
    if (n == 0) return -1;
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    c->in_len += (size_t)n;
    if ((size_t)n < room) {
      /* A short read took everything there was: answer it and wait for the next edge. */
      room = 0;
      for (;;) {
        if (c->out) return 0;
        char* stop = memmem(c->in, c->in_len, "\r\n\r\n", 4);
        if (!stop) return c->in_len == IN_SIZE ? -1 : 0;
        size_t len = (size_t)(stop - c->in) + 4;
        int r = answer(c, c->in, len, body);
        memmove(c->in, c->in + len, c->in_len - len);
        c->in_len -= len;
        if (r < 0) return -1;
      }
    }
  }
}

static void* worker(void* arg) {
  (void)arg;
  char* body = malloc(MAX_FILE);
  int lfd = listener();
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        for (;;) {
          int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          struct conn* nc = calloc(1, sizeof *nc);
          nc->fd = fd;
          struct epoll_event cev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                    .data.ptr = nc};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      int r = 0;
      if (c->out && (events[i].events & EPOLLOUT)) {
        r = flush_out(c);
        if (r == 0 && c->close_after) r = -1;
      }
      if (r >= 0 && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        r = on_readable(c, body);
      }
      if (r < 0) drop(c);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  signal(SIGPIPE, SIG_IGN);
  cpu_set_t cpus;
  int threads = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) threads = CPU_COUNT(&cpus);
  pthread_t t;
  for (int i = 1; i < threads; ++i) pthread_create(&t, NULL, worker, NULL);
  worker(NULL);
  return 0;
}
