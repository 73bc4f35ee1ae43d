#include "runtime/event_loop.hpp"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "runtime/prefetch.hpp"
#include "runtime/runtime.hpp"

namespace troupe::runtime {

namespace detail {
thread_local EventLoop* currentLoop = nullptr;
}  // namespace detail

EventLoop::EventLoop(Runtime& runtime) : runtime_(runtime) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake descriptor is the only one without a watch
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    ::close(wake_);
    wake_ = -1;
  }
}

EventLoop::~EventLoop() {
  down_ = true;
  EventLoop* previous = detail::currentLoop;
  // What is let go of here may post, detach or cancel: it finds this loop as its own.
  detail::currentLoop = this;
  dropEverything();
  // A service's parts (the sweep's timer) go with the loop they were made on.
  while (!services_.empty()) {
    auto service = std::move(services_.back());
    services_.pop_back();
    service.second.reset();
    dropEverything();
  }
  detail::currentLoop = previous;
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

// Until nothing is left: what one kind lets go of may bring another.
void EventLoop::dropEverything() {
  for (;;) {
    takeInbox();
    bool any = false;
    while (Message* message = local_.pop()) {
      dropMessage(message);
      any = true;
    }
    while (!heap_.empty()) {
      Timer* timer = heap_.front();
      std::function<void()> fire = std::move(timer->fire_);
      disarm(*timer);
      fire = nullptr;
      any = true;
    }
    // The set goes with the loop: nothing is taken out of it one by one.
    while (attached_ != nullptr) {
      attached_->detachForClose();
      any = true;
    }
    if (!released_.empty()) {
      letGoOfReleased();
      any = true;
    }
    if (!any && inbox_.empty()) return;
  }
}

void EventLoop::deliver(Message* newest, Message* oldest, std::size_t count, bool quiet) {
  runtime_.messagesSent(count);
  inbox_.push(newest, oldest);
  // A loop that set quietWakes_ looks at its mailbox after that before it sleeps: either it
  // sees this run, or this sees the flag.
  if (quiet && !quietWakes_.load(std::memory_order_seq_cst) &&
      quietWaiting_.fetch_add(count, std::memory_order_relaxed) + count < QuietBound) {
    return;
  }
  if (sleeping_.load(std::memory_order_seq_cst) &&
      sleeping_.exchange(false, std::memory_order_seq_cst)) {
    wake();
  }
}

void EventLoop::wake() {
  std::uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::takeInbox() {
  std::size_t taken = inbox_.takeInto(local_);
  if (taken == 0) return;
  runtime_.messagesTaken(taken);
  if (quietWaiting_.load(std::memory_order_relaxed) != 0) {
    quietWaiting_.store(0, std::memory_order_relaxed);
  }
}

bool EventLoop::runOneMessage() {
  Message* message = local_.pop();
  if (message == nullptr) return false;
  runMessage(message);
  afterTurn(*this);
  return true;
}

bool EventLoop::fireOneDue(Clock::time_point now) {
  if (heap_.empty() || heap_.front()->at_ > now) return false;
  Timer* timer = heap_.front();
  std::function<void()> fire = std::move(timer->fire_);
  disarm(*timer);
  // The call may set the timer again, or destroy it: it is not touched after this.
  fire();
  fire = nullptr;
  afterTurn(*this);
  return true;
}

std::size_t EventLoop::fireDue() {
  if (heap_.empty()) return 0;
  Clock::time_point now = Clock::now();
  std::size_t fired = 0;
  // Only those due now: a timer set again for now by its own call waits for the next pass.
  while (fired < TurnsPerPass && fireOneDue(now)) ++fired;
  return fired;
}

int EventLoop::waitTimeout() const {
  if (heap_.empty()) return -1;
  auto left = heap_.front()->at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a wait that ends early only costs another pass.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Waits up to `timeout` ms (0: only looks) for readiness, and queues what arrived on the ready
// list. A wait that may sleep hands the outbox over first and tells the runtime, which may then
// find the program finished.
int EventLoop::pollIo(int timeout) {
  bool sleeping = false;
  if (timeout != 0) {
    detail::handOver();
    sleeping_.store(true, std::memory_order_seq_cst);
    // A post that came before the flag was up saw no sleeper and woke no one.
    if (!inbox_.empty()) {
      sleeping_.store(false, std::memory_order_relaxed);
      timeout = 0;
    } else {
      sleeping = true;
      runtime_.loopSleeps();
    }
  }
  int n = ::epoll_wait(epoll_, events_, static_cast<int>(std::size(events_)), timeout);
  if (sleeping) {
    sleeping_.store(false, std::memory_order_relaxed);
    runtime_.loopWakes();
  }
  for (int i = 0; i < n; ++i) {
    auto* watch = static_cast<IoWatch*>(events_[i].data.ptr);
    std::uint32_t e = events_[i].events;
    if (watch == nullptr) {
      std::uint64_t count;
      while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      continue;
    }
    unsigned bits = 0;
    if ((e & EPOLLIN) != 0) bits |= IoWatch::Readable;
    if ((e & EPOLLOUT) != 0) bits |= IoWatch::Writable;
    if ((e & (EPOLLRDHUP | EPOLLHUP)) != 0) bits |= IoWatch::Readable | IoWatch::PeerClosed;
    if ((e & EPOLLERR) != 0) bits |= IoWatch::Readable | IoWatch::Writable | IoWatch::Failed;
    watch->ready_ |= bits;
    watch->arrived_ |= bits;
    if (!watch->queued_) {
      watch->queued_ = true;
      watch->readyNext_ = nullptr;
      watch->readyPrev_ = readyTail_;
      if (readyTail_ != nullptr) {
        readyTail_->readyNext_ = watch;
      } else {
        readyHead_ = watch;
      }
      readyTail_ = watch;
    }
  }
  return n;
}

// The undefined-behaviour checker's first look at a handler's type reads memory through a pipe it
// makes, and takes the object for a wrong one when the descriptor table is full, which is a state
// the loop must run in (an acceptor resting on it): the call is left unchecked.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
bool EventLoop::runOneReady() {
  IoWatch* watch = readyHead_;
  if (watch == nullptr) return false;
  readyHead_ = watch->readyNext_;
  if (readyHead_ != nullptr) {
    readyHead_->readyPrev_ = nullptr;
  } else {
    readyTail_ = nullptr;
  }
  watch->queued_ = false;
  // The reports behind this one: the next one's state is brought in while this one runs, and
  // the one after it its watch, whose line the next step reads. With many connections on the
  // loop each would otherwise be fetched from memory only when its turn had come.
  if (IoWatch* next = readyHead_) {
    prefetch(next->hot_, next->hotBytes_);
    if (next->readyNext_ != nullptr) prefetch(next->readyNext_, sizeof(IoWatch));
  }
  unsigned arrived = std::exchange(watch->arrived_, 0);
  // A detach inside the call keeps the handler's keeper until the turn is over.
  watch->handler_->ioReady(arrived);
  afterTurn(*this);
  return true;
}

// One pass: what the Inbox brought, up to TurnsPerPass messages (those they queue included, in
// order), due timers, then a look for readiness, sleeping in it when nothing else is left (and
// `mayWait`), and the readiness reports that brought.
std::size_t EventLoop::pass(bool mayWait) {
  std::size_t ran = 0;
  takeInbox();
  while (ran < TurnsPerPass && runOneMessage()) ++ran;
  ran += fireDue();
  int timeout = 0;
  if (mayWait && local_.empty()) timeout = waitTimeout();
  // The spares a busy spell left are given back once the loop has been quiet a while: one wake
  // after the spell, none after that.
  bool trimWhenQuiet = false;
  if (timeout != 0 && holdsSpares() && (timeout < 0 || timeout >= QuietTrimMs)) {
    timeout = QuietTrimMs;
    trimWhenQuiet = true;
  }
  int arrived = pollIo(timeout);
  if (trimWhenQuiet && arrived == 0 && inbox_.empty()) {
    trimSpares();
    ::malloc_trim(0);
  }
  // What a readiness report sets going (a request read, parsed, answered and sent) runs before
  // the next report is taken, while the connection's state is still in the cache: run behind
  // every other report of the batch, each hop of it would find that state evicted once a few
  // hundred connections share the loop. The messages still run in the order queued.
  while (runOneReady()) {
    ++ran;
    for (std::size_t i = 0; i < TurnsPerPass && runOneMessage(); ++i) ++ran;
  }
  if (ran != 0) handled_.store(handled_.load(std::memory_order_relaxed) + ran,
                               std::memory_order_relaxed);
  return ran;
}

void EventLoop::runUntilStopped(const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) pass(true);
}

std::size_t EventLoop::runOne(Clock::duration wait) {
  takeInbox();
  if (runOneMessage() || fireOneDue(Clock::now()) || runOneReady()) return 1;
  int timeout = 0;
  if (wait > Clock::duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    int own = waitTimeout();
    timeout = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
    if (own >= 0) timeout = std::min(timeout, own);
  }
  pollIo(timeout);
  takeInbox();
  if (runOneReady() || runOneMessage() || fireOneDue(Clock::now())) return 1;
  return 0;
}

std::size_t EventLoop::runReady() {
  std::size_t total = 0;
  for (;;) {
    std::size_t ran = pass(false);
    total += ran;
    if (ran == 0) return total;
  }
}

bool EventLoop::attach(IoWatch& watch, int fd, unsigned mode) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  if (mode == WatchShared) {
    // Woken alone: each arrival wakes one sleeping loop of those sharing the descriptor rather
    // than all of them.
    event.events |= EPOLLEXCLUSIVE;
  } else {
    event.events |= EPOLLRDHUP | (mode == WatchWrites ? EPOLLOUT : 0u);
  }
  event.data.ptr = &watch;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    // A system without the flag wakes every loop instead: more wakes, the same arrivals.
    if (mode != WatchShared || errno != EINVAL) return false;
    event.events &= ~static_cast<std::uint32_t>(EPOLLEXCLUSIVE);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  }
  watch.loop_ = this;
  watch.prev_ = nullptr;
  watch.next_ = attached_;
  if (attached_ != nullptr) attached_->prev_ = &watch;
  attached_ = &watch;
  return true;
}

void EventLoop::detach(IoWatch& watch) {
  if (watch.queued_) {
    if (watch.readyPrev_ != nullptr) {
      watch.readyPrev_->readyNext_ = watch.readyNext_;
    } else {
      readyHead_ = watch.readyNext_;
    }
    if (watch.readyNext_ != nullptr) {
      watch.readyNext_->readyPrev_ = watch.readyPrev_;
    } else {
      readyTail_ = watch.readyPrev_;
    }
    watch.queued_ = false;
  }
  if (watch.prev_ != nullptr) {
    watch.prev_->next_ = watch.next_;
  } else {
    attached_ = watch.next_;
  }
  if (watch.next_ != nullptr) watch.next_->prev_ = watch.prev_;
  watch.next_ = watch.prev_ = nullptr;
  if (watch.keeper_) released_.push_back(std::move(watch.keeper_));
  // Torn down outside any turn: nothing runs to let go of it later.
  if (down_) letGoOfReleased();
}

void EventLoop::arm(Timer& timer) {
  timer.slot_ = heap_.size();
  heap_.push_back(&timer);
  heapUp(timer.slot_);
}

void EventLoop::disarm(Timer& timer) {
  std::size_t slot = timer.slot_;
  timer.slot_ = Timer::NoSlot;
  std::size_t last = heap_.size() - 1;
  if (slot != last) {
    heap_[slot] = heap_[last];
    heap_[slot]->slot_ = slot;
  }
  heap_.pop_back();
  if (slot < heap_.size()) {
    heapUp(slot);
    heapDown(heap_[slot]->slot_);
  }
}

void EventLoop::heapSwap(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->slot_ = a;
  heap_[b]->slot_ = b;
}

void EventLoop::heapUp(std::size_t slot) {
  while (slot > 0) {
    std::size_t parent = (slot - 1) / 2;
    if (heap_[parent]->at_ <= heap_[slot]->at_) return;
    heapSwap(parent, slot);
    slot = parent;
  }
}

void EventLoop::heapDown(std::size_t slot) {
  for (;;) {
    std::size_t least = slot;
    std::size_t left = 2 * slot + 1;
    std::size_t right = left + 1;
    if (left < heap_.size() && heap_[left]->at_ < heap_[least]->at_) least = left;
    if (right < heap_.size() && heap_[right]->at_ < heap_[least]->at_) least = right;
    if (least == slot) return;
    heapSwap(least, slot);
    slot = least;
  }
}

// One at a time: what a keeper lets go of may detach further watches.
void EventLoop::letGoOfReleased() {
  while (!released_.empty()) {
    std::shared_ptr<void> keeper = std::move(released_.back());
    released_.pop_back();
    keeper.reset();
  }
}

void afterTurn(EventLoop& loop) {
  if (!loop.released_.empty()) loop.letGoOfReleased();
  detail::Outbox& outbox = detail::outbox;
  if (outbox.held.empty()) return;
  if (loop.nothingQueued() || ++outbox.turns >= detail::MaxHeldTurns) detail::handOver();
}

bool IoWatch::attach(const Executor& executor, int fd, bool writes, IoHandler& handler,
                     std::shared_ptr<void> keeper) {
  return attach(executor, fd, writes ? EventLoop::WatchWrites : EventLoop::WatchReads, handler,
                std::move(keeper));
}

bool IoWatch::attachShared(const Executor& executor, int fd, IoHandler& handler,
                           std::shared_ptr<void> keeper) {
  return attach(executor, fd, EventLoop::WatchShared, handler, std::move(keeper));
}

bool IoWatch::attach(const Executor& executor, int fd, unsigned mode, IoHandler& handler,
                     std::shared_ptr<void> keeper) {
  detach();
  handler_ = &handler;
  ready_ = 0;
  arrived_ = 0;
  if (!executor.loop().attach(*this, fd, mode)) {
    handler_ = nullptr;
    return false;
  }
  fd_ = fd;
  keeper_ = std::move(keeper);
  return true;
}

void IoWatch::detach(bool closing) {
  if (loop_ == nullptr) return;
  EventLoop* loop = loop_;
  loop_ = nullptr;
  handler_ = nullptr;
  // Still open, the descriptor would go on reporting to this watch.
  if (!closing) ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, fd_, nullptr);
  fd_ = -1;
  loop->detach(*this);
}

Timer::Timer(const Executor& executor) : loop_(&executor.loop()) {}

void Timer::waitUntil(Clock::time_point at, std::function<void()> fire) {
  cancel();
  at_ = at;
  fire_ = std::move(fire);
  loop_->arm(*this);
}

void Timer::cancel() {
  if (slot_ == NoSlot) return;
  loop_->disarm(*this);
  std::function<void()> fire = std::move(fire_);
  fire_ = nullptr;
}

}  // namespace troupe::runtime
