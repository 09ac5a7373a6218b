#include "platform/netrpc/engine.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::netrpc {

struct Engine::Core : std::enable_shared_from_this<Engine::Core> {
  Core(size_t max, std::chrono::milliseconds idle_for)
      : max_threads(max),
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
  const int idle_ms;
  const int epfd;
  const int wakefd;

  mutable std::mutex mu;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  size_t threads = 0;                       // guarded by mu
  size_t waiting = 0;                       // guarded by mu: threads in epoll_wait
  size_t held = 0;                          // guarded by mu
  bool stopping = false;                    // guarded by mu

  void work();
  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);
  }
  // A thread has taken work: unless another is still waiting, start one, so readiness and tasks
  // never wait for a call to end. Called with mu held; the thread is started after it is let go.
  bool needSpare() {
    if (waiting > 0 || threads >= max_threads || stopping) return false;
    ++threads;
    return true;
  }
  void start(const std::shared_ptr<Core>& self);
  void runHere();
};

namespace {

// The engine a thread works for, and what it was given to run after its current work.
thread_local Engine::Core* tl_core = nullptr;
thread_local std::deque<std::function<void()>>* tl_deferred = nullptr;

}  // namespace

void Engine::Core::start(const std::shared_ptr<Core>& self) {
  try {
    std::thread([self] { self->work(); }).detach();
  } catch (const std::system_error&) {
    bool none = false;
    {
      std::lock_guard lock(mu);
      none = --threads == 0;
    }
    // No thread could be started and none runs: the caller runs what is queued.
    if (none) runHere();
  }
}

void Engine::Core::work() {
  std::deque<std::function<void()>> deferred;
  tl_core = this;
  tl_deferred = &deferred;
  const auto runDeferred = [&] {
    while (!deferred.empty()) {
      auto task = std::move(deferred.front());
      deferred.pop_front();
      task();
    }
  };
  std::unique_lock lock(mu);
  for (;;) {
    if (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      const bool spare = needSpare();
      if (!tasks.empty() && waiting > 0) wake();  // pass the wake on
      lock.unlock();
      if (spare) start(shared_from_this());
      task();
      task = nullptr;
      runDeferred();
      lock.lock();
      continue;
    }
    if (stopping) break;
    ++waiting;
    lock.unlock();
    epoll_event ev{};
    const int n = ::epoll_wait(epfd, &ev, 1, idle_ms);
    const int err = errno;
    lock.lock();
    --waiting;
    if (n < 0) {
      if (err == EINTR) continue;
      break;
    }
    if (n == 0) {
      // Idle for long enough: end, unless this is the last thread and connections still wait.
      if (held == 0 || threads > 1) break;
      continue;
    }
    if (ev.data.ptr == nullptr) {
      uint64_t count = 0;
      (void)!::read(wakefd, &count, sizeof count);
      if (stopping && waiting > 0) wake();
      continue;
    }
    const bool spare = needSpare();
    lock.unlock();
    if (spare) start(shared_from_this());
    static_cast<Watcher*>(ev.data.ptr)->OnReadable();
    runDeferred();
    lock.lock();
  }
  const bool last = --threads == 0;
  if (stopping && waiting > 0) wake();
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
}

Status Engine::Arm(int fd, Watcher* w, bool first) {
  if (core_->epfd < 0 || core_->wakefd < 0) return fail("epoll: " + Error::errnoText(EMFILE));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = w;
  if (::epoll_ctl(core_->epfd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
    return fail("epoll: " + Error::errnoText(errno));
  }
  return {};
}

void Engine::Submit(std::function<void()> task) {
  bool spare = false;
  {
    std::lock_guard lock(core_->mu);
    core_->tasks.push_back(std::move(task));
    if (core_->waiting > 0) {
      core_->wake();
      return;
    }
    spare = core_->needSpare();
  }
  // Else the next thread to finish its work takes it.
  if (spare) core_->start(core_);
}

void Engine::Defer(std::function<void()> task) {
  if (tl_core == core_.get() && tl_deferred != nullptr) {
    tl_deferred->push_back(std::move(task));
  } else {
    Submit(std::move(task));
  }
}

void Engine::Hold() {
  bool spare = false;
  {
    std::lock_guard lock(core_->mu);
    ++core_->held;
    spare = core_->threads == 0 && core_->needSpare();
  }
  if (spare) core_->start(core_);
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
