/* Opens many keep-alive connections to a server on 127.0.0.1, sends one GET on each, reads
 * the whole answer, and then holds every connection open without another byte.
 *
 *   idle_clients PORT COUNT PATH [IN_FLIGHT] [SETUP_SECONDS] [HOLD_SECONDS]
 *
 * Prints "ready ok=N failed=M seconds=S" once every connection is answered (or has failed, or
 * SETUP_SECONDS passed), then holds until SIGTERM/SIGINT or HOLD_SECONDS, and prints
 * "end open=N dropped=M" (dropped: connections the server closed while held). At most
 * IN_FLIGHT connections are being set up at once, so the listen backlog never overflows.
 * Exit code 0 when every connection was answered with 200, else 1. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum phase { Idle, Connecting, Reading, Held, Failed, Dropped };

struct conn {
  int fd;
  enum phase phase;
  unsigned head_len;       /* bytes of the response head seen so far */
  long long body_left;     /* body bytes still to read once the head is complete */
  char *head;              /* response head under construction; freed once answered */
};

#define HEAD_MAX 4096

static volatile sig_atomic_t stop_requested = 0;
static void on_signal(int sig) { (void)sig; stop_requested = 1; }

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int first_errno = 0;
static const char *first_error_where = "";

static void fail(struct conn *c, int epfd, const char *where, int err) {
  if (!first_errno) {
    first_errno = err ? err : EPROTO;
    first_error_where = where;
  }
  epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  c->fd = -1;
  free(c->head);
  c->head = NULL;
  c->phase = Failed;
}

/* Reads the head's Content-Length; -1 when absent or malformed. */
static long long content_length(const char *head) {
  const char *p = head;
  while ((p = strstr(p, "\r\n")) != NULL) {
    p += 2;
    if (strncasecmp(p, "content-length:", 15) == 0) {
      p += 15;
      while (*p == ' ' || *p == '\t') ++p;
      char *end;
      long long v = strtoll(p, &end, 10);
      return end == p ? -1 : v;
    }
  }
  return -1;
}

static int start_connect(struct conn *c, int epfd, const struct sockaddr_in *addr) {
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    c->phase = Failed;
    if (!first_errno) { first_errno = errno; first_error_where = "socket"; }
    return -1;
  }
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->phase = Connecting;
  struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
  epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
  if (connect(c->fd, (const struct sockaddr *)addr, sizeof *addr) < 0 && errno != EINPROGRESS) {
    fail(c, epfd, "connect", errno);
    return -1;
  }
  return 0;
}

/* Connected: send the one request and wait for its answer. */
static void on_connected(struct conn *c, int epfd, const char *request, size_t request_len) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err) return fail(c, epfd, "connect", err);
  /* The request is tiny, so one send on a fresh socket takes it whole. */
  if (send(c->fd, request, request_len, MSG_NOSIGNAL) != (ssize_t)request_len)
    return fail(c, epfd, "send", errno);
  c->head = malloc(HEAD_MAX + 1);
  c->head_len = 0;
  c->body_left = -1;
  c->phase = Reading;
  struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
  epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

/* Returns 1 when the answer is complete and the connection is now held. */
static int on_readable(struct conn *c, int epfd) {
  static char buf[65536];
  for (;;) {
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n == 0) { fail(c, epfd, "closed before answer", ECONNRESET); return 0; }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      fail(c, epfd, "recv", errno);
      return 0;
    }
    size_t used = 0;
    if (c->body_left < 0) {
      size_t room = HEAD_MAX - c->head_len;
      size_t take = (size_t)n < room ? (size_t)n : room;
      memcpy(c->head + c->head_len, buf, take);
      c->head_len += take;
      c->head[c->head_len] = '\0';
      char *end = strstr(c->head, "\r\n\r\n");
      if (!end) {
        if (c->head_len == HEAD_MAX) { fail(c, epfd, "head too long", EMSGSIZE); return 0; }
        continue;
      }
      size_t head_bytes = (size_t)(end + 4 - c->head);
      /* Bytes of this read past the head are body bytes. */
      used = take - (c->head_len - head_bytes);
      end[2] = '\0';
      if (strncmp(c->head, "HTTP/1.1 200", 12) != 0) { fail(c, epfd, "status", EPROTO); return 0; }
      c->body_left = content_length(c->head);
      if (c->body_left < 0) { fail(c, epfd, "no content-length", EPROTO); return 0; }
    }
    c->body_left -= (long long)((size_t)n - used);
    if (c->body_left < 0) { fail(c, epfd, "extra bytes", EPROTO); return 0; }
    if (c->body_left == 0) {
      free(c->head);
      c->head = NULL;
      c->phase = Held;
      /* Only a close by the server is of interest from now on. */
      struct epoll_event ev = {.events = EPOLLRDHUP, .data.ptr = c};
      epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
      return 1;
    }
  }
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PORT COUNT PATH [IN_FLIGHT] [SETUP_SECONDS] [HOLD_SECONDS]\n",
            argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  int count = atoi(argv[2]);
  const char *path = argv[3];
  int in_flight_max = argc > 4 ? atoi(argv[4]) : 200;
  double setup_seconds = argc > 5 ? atof(argv[5]) : 60;
  double hold_seconds = argc > 6 ? atof(argv[6]) : 300;
  if (port <= 0 || count <= 0 || in_flight_max <= 0) return 2;

  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < (rlim_t)count + 64) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < (rlim_t)count + 64) {
      fprintf(stderr, "open-file limit %llu is too low for %d connections\n",
              (unsigned long long)rl.rlim_cur, count);
      return 2;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  char request[1024];
  int request_len = snprintf(request, sizeof request,
                             "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: idle_clients\r\n\r\n",
                             path, port);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  struct conn *conns = calloc((size_t)count, sizeof *conns);
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event events[512];
  int next = 0, in_flight = 0, held = 0, failed = 0, dropped = 0;
  double start = now_seconds();
  int ready_printed = 0;
  double hold_start = 0;

  while (!stop_requested) {
    while (!ready_printed && next < count && in_flight < in_flight_max) {
      struct conn *c = &conns[next++];
      if (start_connect(c, epfd, &addr) == 0) ++in_flight; else ++failed;
    }
    if (!ready_printed &&
        (held + failed == count || now_seconds() - start > setup_seconds)) {
      printf("ready ok=%d failed=%d seconds=%.2f\n", held, failed, now_seconds() - start);
      if (first_errno)
        printf("first error: %s: %s\n", first_error_where, strerror(first_errno));
      fflush(stdout);
      ready_printed = 1;
      hold_start = now_seconds();
    }
    if (ready_printed && now_seconds() - hold_start > hold_seconds) break;
    int n = epoll_wait(epfd, events, 512, 200);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("epoll_wait");
      break;
    }
    for (int i = 0; i < n; ++i) {
      struct conn *c = events[i].data.ptr;
      switch (c->phase) {
        case Connecting:
          on_connected(c, epfd, request, (size_t)request_len);
          if (c->phase == Failed) { --in_flight; ++failed; }
          break;
        case Reading:
          if (on_readable(c, epfd)) { --in_flight; ++held; }
          else if (c->phase == Failed) { --in_flight; ++failed; }
          break;
        case Held:
          /* The server gave up on an idle connection. */
          epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, NULL);
          close(c->fd);
          c->fd = -1;
          c->phase = Dropped;
          --held;
          ++dropped;
          break;
        default:
          break;
      }
    }
  }
  if (!ready_printed)
    printf("ready ok=%d failed=%d seconds=%.2f (interrupted)\n", held, failed,
           now_seconds() - start);
  printf("end open=%d dropped=%d failed=%d\n", held, dropped, failed);
  fflush(stdout);
  for (int i = 0; i < count; ++i) {
    if (conns[i].fd >= 0 && conns[i].phase != Idle) close(conns[i].fd);
    free(conns[i].head);
  }
  free(conns);
  close(epfd);
  return failed == 0 && dropped == 0 ? 0 : 1;
}
