/*
 * Keeps one integer in an anonymous shared mapping, which stays common to parent and children
 * across fork. The constructor maps it, builds the mutex inside it and stores the value; get and
 * set each hold that mutex through a scoped Locked. The destructor only unmaps, as another process
 * may still use the mutex.
 */
#include "varnit/process/shared_int32.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>

#include "varnit/core/os_error.h"

namespace varnit {

struct SharedInt32::Shared {
  pthread_mutex_t lock;
  int32_t value;
};

namespace {

class Locked {
 public:
  explicit Locked(pthread_mutex_t* lock) : lock_(lock) {
    int failure = pthread_mutex_lock(lock_);
    // The last holder died holding it; the value is a plain integer, so it is whole.
    if (failure == EOWNERDEAD) failure = pthread_mutex_consistent(lock_);
    // Throwing from the constructor skips the destructor, so a mutex not taken is not unlocked.
    if (failure != 0) raise_os_error("lock of a shared integer", failure);
  }
  ~Locked() { pthread_mutex_unlock(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* lock_;
};

}  // namespace

SharedInt32::SharedInt32(int32_t value) {
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) raise_os_error("mmap (shared integer)");
  shared_ = new (memory) Shared{};
  pthread_mutexattr_t attributes;
  // These calls return their error, so the first failure is kept and skips the later steps.
  int failure = pthread_mutexattr_init(&attributes);
  if (failure == 0) failure = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  if (failure == 0) failure = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (failure == 0) failure = pthread_mutex_init(&shared_->lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  // No destructor runs after a throwing constructor, so the mapping is released here.
  if (failure != 0) {
    ::munmap(memory, sizeof(Shared));
    raise_os_error("process-shared lock", failure);
  }
  shared_->value = value;
}

SharedInt32::~SharedInt32() { ::munmap(shared_, sizeof(Shared)); }

int32_t SharedInt32::get() const {
  Locked locked(&shared_->lock);
  return shared_->value;
}

void SharedInt32::set(int32_t value) {
  Locked locked(&shared_->lock);
  shared_->value = value;
}

}  // namespace varnit
