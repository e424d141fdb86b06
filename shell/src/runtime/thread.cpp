// Threads with a stack of a chosen size (std::thread cannot set one).
#include <shell/shell.hpp>

#include <pthread.h>

#include <memory>

namespace shell {
namespace {

// The body is borrowed, not owned: run_on_sized_thread joins before returning, so the caller's
// function outlives this thread.
void* run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

// A detached thread owns its body and frees it when it ends.
void* run_owned_body(void* arg) {
  // Takes ownership of the heap copy made by start_sized_thread and deletes it when the body
  // returns.
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

// Blocks until the body finishes; errors are pthread codes from init, setstacksize or create, and
// a setstacksize failure skips creation but still destroys the attributes.
std::expected<void, int> run_on_sized_thread(const char* name, std::size_t stack_size,
                                             const std::function<void()>& body) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return std::unexpected(err);
  err = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(err);
  // A failure to set the name, such as one too long for the platform, is ignored.
  pthread_setname_np(thread, name);
  pthread_join(thread, nullptr);
  return {};
}

std::expected<void, int> start_sized_thread(std::size_t stack_size, std::function<void()> body) {
  // The body moves to the heap so it outlives this call; on any failure below, `owned` frees it on
  // return.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return std::unexpected(err);
  err = pthread_attr_setstacksize(&attr, stack_size);
  if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, run_owned_body, owned.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(err);
  (void)owned.release();  // the thread's now
  return {};
}

}  // namespace shell
