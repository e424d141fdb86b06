// Task runtime: a fixed worker pool, a growing blocking pool, and the main-thread queue.
//
// Both pools are created on first use and never destroyed: their threads are detached
// and simply end with the process, which leaves through _exit without running static
// destructors, so a task still running at exit cannot touch a destroyed pool.
#include "app/app_internal.hpp"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <system_error>

namespace shell {
namespace {

using Task = std::function<void()>;

void run_task(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: a task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "shell: a task ended with an unknown exception\n");
  }
}

// A pool that cannot get the thread it needs cannot run what it was given: that is
// the end of the process, with the code of a failed start-up.
void start_worker(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(nullptr);
    std::_Exit(101);
  }
}

struct FixedPool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Task> queue;

  explicit FixedPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) start_worker([this] { work(); });
  }
  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock g(lock);
        wake.wait(g, [this] { return !queue.empty(); });
        task = std::move(queue.front());
        queue.pop_front();
      }
      run_task(task);
    }
  }
  void push(Task task) {
    {
      std::lock_guard g(lock);
      queue.push_back(std::move(task));
    }
    wake.notify_one();
  }
};

// Threads are started while every existing one is busy and end after a while idle.
struct BlockingPool {
  static constexpr auto kKeepAlive = std::chrono::seconds(10);
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Task> queue;
  std::size_t idle = 0;

  void work() {
    std::unique_lock g(lock);
    for (;;) {
      ++idle;
      bool got = wake.wait_for(g, kKeepAlive, [this] { return !queue.empty(); });
      --idle;
      if (!got) return;
      Task task = std::move(queue.front());
      queue.pop_front();
      g.unlock();
      run_task(task);
      g.lock();
    }
  }
  void push(Task task) {
    std::lock_guard g(lock);
    queue.push_back(std::move(task));
    if (idle >= queue.size()) {
      wake.notify_one();
    } else {
      start_worker([this] { work(); });
    }
  }
};

FixedPool& fixed_pool() {
  static FixedPool* pool = new FixedPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

std::atomic<std::thread::id> main_thread_id{};

gboolean run_queued(gpointer data) {
  auto* fn = static_cast<Task*>(data);
  run_task(*fn);
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

void queue_on_main(Task fn) {
  // An idle source of the default context: FIFO among equal priorities, so calls of one
  // thread keep their order, and safe before the loop runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new Task(std::move(fn)), delete_task);
}

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    run_task(fn);
  } else {
    queue_on_main(std::move(fn));
  }
}

void spawn(std::function<void()> task) { fixed_pool().push(std::move(task)); }

void spawn_blocking(std::function<void()> task) { blocking_pool().push(std::move(task)); }

void run_on_main(std::function<void()> fn) { queue_on_main(std::move(fn)); }

}  // namespace shell
