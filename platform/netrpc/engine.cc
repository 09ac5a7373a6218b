#include "platform/netrpc/engine.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/memory/memory.h"

namespace platform::netrpc {

// Threads started at once whenever none is left waiting. Past them, a spare comes only once no
// thread has come back for more work for kStall: calls busy on the CPU end soon and are not crowded with more
// threads than cores, while a call blocked for long (a registration, a held lock) still holds up
// the rest for no more than a few milliseconds. A monitor thread watches for that, ticking only
// while threads keep running out.
constexpr auto kTick = std::chrono::milliseconds(5);
constexpr auto kStall = std::chrono::milliseconds(5);
constexpr int kQuietTicks = 100;
constexpr int kBatch = 16;

struct Engine::Core : std::enable_shared_from_this<Engine::Core> {
  Core(size_t max, std::chrono::milliseconds idle_for)
      : max_threads(max),
        eager(std::min<size_t>(max, std::max(2u, std::thread::hardware_concurrency()))),
        idle_ms(static_cast<int>(idle_for.count())),
        epfd(::epoll_create1(EPOLL_CLOEXEC)),
        wakefd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Edge-triggered: one write wakes one waiter, which passes the wake on while tasks remain.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = nullptr;
    if (epfd >= 0 && wakefd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
  }
  ~Core() {
    if (epfd >= 0) ::close(epfd);
    if (wakefd >= 0) ::close(wakefd);
  }

  const size_t max_threads;
  const size_t eager;
  const int idle_ms;
  const int epfd;
  const int wakefd;

  mutable std::mutex mu;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  size_t threads = 0;                       // guarded by mu
  size_t waiting = 0;                       // guarded by mu: threads in epoll_wait
  size_t held = 0;                          // guarded by mu
  // guarded by mu: what each watched descriptor reports to. A report taken from the kernel may
  // name a watcher that has gone since; only one still here is told.
  std::unordered_map<Watcher*, std::weak_ptr<Watcher>> watched;
  bool stopping = false;                    // guarded by mu
  // guarded by mu: a thread last came back for more work. Threads busy on the CPU come back all
  // the time; threads that all block do not.
  std::chrono::steady_clock::time_point last_free;
  uint64_t stalls = 0;                      // guarded by mu: work taken with no thread left waiting
  bool watching = false;                    // guarded by mu: the monitor ticks
  bool monitoring = false;                  // guarded by mu: the monitor thread runs
  std::condition_variable monitor_cv;

  void work();
  void monitor();
  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);
  }
  enum class Spare { None, Thread, Monitor };
  // A thread has taken work. Called with mu held; a thread it asks for is started (startSpare)
  // once mu is let go.
  Spare needSpare() {
    if (waiting > 0 || threads >= max_threads || stopping) return Spare::None;
    if (threads < eager) {
      ++threads;
      return Spare::Thread;
    }
    ++stalls;
    if (watching) return Spare::None;
    watching = true;
    if (monitoring) {
      monitor_cv.notify_one();
      return Spare::None;
    }
    monitoring = true;
    return Spare::Monitor;
  }
  void startSpare(Spare spare);
  void submit(std::function<void()> task);
  void start(const std::shared_ptr<Core>& self);
  void runHere();
};

namespace {

// The engine a thread works for, and what it was given to run after its current work.
thread_local Engine::Core* tl_core = nullptr;
thread_local std::deque<std::function<void()>>* tl_deferred = nullptr;

}  // namespace

void Engine::Core::start(const std::shared_ptr<Core>& self) {
  // The stack is unmapped once the thread is reaped; until then, what it touched is let go.
  const bool started = memory::StartThread([self] {
    self->work();
    (void)memory::ReleaseStackBelow();
  });
  if (!started) {
    bool none = false;
    {
      std::lock_guard lock(mu);
      none = --threads == 0;
    }
    // No thread could be started and none runs: the caller runs what is queued.
    if (none) runHere();
  }
}

void Engine::Core::startSpare(Spare spare) {
  if (spare == Spare::Thread) start(shared_from_this());
  if (spare == Spare::Monitor) {
    const bool started = memory::StartThread([self = shared_from_this()] {
      self->monitor();
      (void)memory::ReleaseStackBelow();
    });
    if (!started) {
      std::lock_guard lock(mu);
      monitoring = watching = false;
    }
  }
}

void Engine::Core::monitor() {
  std::unique_lock lock(mu);
  uint64_t seen = stalls;
  int quiet = 0;
  while (!stopping && threads > 0) {
    if (!watching) {
      monitor_cv.wait(lock);
      continue;
    }
    monitor_cv.wait_for(lock, kTick);
    if (stopping) break;
    const auto now = std::chrono::steady_clock::now();
    if (waiting == 0 && threads > 0 && threads < max_threads && now - last_free >= kStall) {
      ++threads;
      last_free = now;  // one spare per stall
      lock.unlock();
      start(shared_from_this());
      lock.lock();
    }
    if (stalls != seen) {
      seen = stalls;
      quiet = 0;
    } else if (++quiet >= kQuietTicks) {
      watching = false;
      quiet = 0;
    }
  }
  monitoring = watching = false;
}

void Engine::Core::work() {
  std::deque<std::function<void()>> deferred;
  tl_core = this;
  tl_deferred = &deferred;
  // The first follow-up runs here; any others go to other threads, since each may run a call
  // that takes long.
  const auto runDeferred = [&] {
    while (!deferred.empty()) {
      auto task = std::move(deferred.front());
      deferred.pop_front();
      while (!deferred.empty()) {
        submit(std::move(deferred.front()));
        deferred.pop_front();
      }
      task();
    }
  };
  std::unique_lock lock(mu);
  for (;;) {
    if (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      const Spare spare = needSpare();
      if (!tasks.empty() && waiting > 0) wake();  // pass the wake on
      lock.unlock();
      startSpare(spare);
      task();
      task = nullptr;
      runDeferred();
      lock.lock();
      last_free = std::chrono::steady_clock::now();
      continue;
    }
    if (stopping) break;
    // The one thread waiting takes whatever is ready at once and queues all but one for the
    // threads coming back for more, which then need no wait of their own: under load one wait
    // serves many calls. With others waiting too, each takes one.
    const int room = waiting == 0 ? kBatch : 1;
    ++waiting;
    last_free = std::chrono::steady_clock::now();
    lock.unlock();
    epoll_event ready[kBatch];
    const int n = ::epoll_wait(epfd, ready, room, idle_ms);
    const int err = errno;
    lock.lock();
    --waiting;
    if (n < 0) {
      if (err == EINTR) continue;
      break;
    }
    if (n == 0) {
      // Idle for long enough: end, unless this is the last thread and connections still wait,
      // or a task came as the wait ran out.
      if (tasks.empty() && (held == 0 || threads > 1)) break;
      continue;
    }
    std::shared_ptr<Watcher> mine;
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watcher*>(ready[i].data.ptr);
      if (w == nullptr) {
        uint64_t count = 0;
        (void)!::read(wakefd, &count, sizeof count);
        continue;
      }
      const auto it = watched.find(w);
      auto live = it == watched.end() ? nullptr : it->second.lock();
      if (!live) continue;
      if (!mine) {
        mine = std::move(live);
      } else {
        tasks.push_back([w = std::move(live)] { w->OnReadable(); });
      }
    }
    if ((stopping || !tasks.empty()) && waiting > 0) wake();
    if (mine == nullptr) continue;
    const Spare spare = needSpare();
    lock.unlock();
    startSpare(spare);
    mine->OnReadable();
    mine.reset();  // its destructor forgets it under mu
    runDeferred();
    lock.lock();
    last_free = std::chrono::steady_clock::now();
  }
  const bool last = --threads == 0;
  if (stopping && waiting > 0) wake();
  if (last) monitor_cv.notify_all();
  lock.unlock();
  tl_core = nullptr;
  tl_deferred = nullptr;
  // Each thread's allocations land in one of several malloc arenas, which keep freed pages;
  // without this the process stays many MiB above its idle size after a burst of calls.
  if (last) ::malloc_trim(0);
}

void Engine::Core::runHere() {
  std::unique_lock lock(mu);
  while (threads == 0 && !tasks.empty()) {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

Engine::Engine(size_t max_threads, std::chrono::milliseconds idle)
    : core_(std::make_shared<Core>(max_threads == 0 ? 1 : max_threads, idle)) {}

Engine::~Engine() {
  std::lock_guard lock(core_->mu);
  core_->stopping = true;
  if (core_->waiting > 0) core_->wake();
  core_->monitor_cv.notify_all();
}

Status Engine::Watch(int fd, const std::shared_ptr<Watcher>& w) {
  if (core_->epfd < 0 || core_->wakefd < 0) return fail("epoll: " + Error::errnoText(EMFILE));
  {
    std::lock_guard lock(core_->mu);
    core_->watched[w.get()] = w;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = w.get();
  if (::epoll_ctl(core_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    Forget(w.get());
    return fail("epoll: " + Error::errnoText(err));
  }
  return {};
}

void Engine::Forget(Watcher* w) {
  std::lock_guard lock(core_->mu);
  core_->watched.erase(w);
  // The table a burst of connections grew goes with the last of them.
  if (core_->watched.empty()) decltype(core_->watched)().swap(core_->watched);
}

void Engine::Core::submit(std::function<void()> task) {
  Spare spare = Spare::None;
  {
    std::lock_guard lock(mu);
    tasks.push_back(std::move(task));
    if (waiting > 0) {
      wake();
      return;
    }
    spare = needSpare();
  }
  // Else the next thread to finish its work takes it.
  startSpare(spare);
}

void Engine::Submit(std::function<void()> task) { core_->submit(std::move(task)); }

void Engine::Defer(std::function<void()> task) {
  if (tl_core == core_.get() && tl_deferred != nullptr) {
    tl_deferred->push_back(std::move(task));
  } else {
    Submit(std::move(task));
  }
}

void Engine::Hold() {
  Core::Spare spare = Core::Spare::None;
  {
    std::lock_guard lock(core_->mu);
    ++core_->held;
    if (core_->threads == 0) spare = core_->needSpare();
  }
  core_->startSpare(spare);
}

void Engine::Release() {
  std::lock_guard lock(core_->mu);
  --core_->held;
}

size_t Engine::threads() const {
  std::lock_guard lock(core_->mu);
  return core_->threads;
}

}  // namespace platform::netrpc
