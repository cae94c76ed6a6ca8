// A plain (non-recursive) POSIX mutex and a guard that holds it for a scope.
#ifndef QUARN_COMMON_MUTEX_H_
#define QUARN_COMMON_MUTEX_H_

#include <pthread.h>

namespace qeldquarn {

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Each is true exactly when the pthread call returned 0.
  bool Lock();
  bool TryLock();
  bool Unlock();

 private:
  pthread_mutex_t mutex_;
};

class LockMutex {
 public:
  explicit LockMutex(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~LockMutex() { mutex_.Unlock(); }
  LockMutex(const LockMutex&) = delete;
  LockMutex& operator=(const LockMutex&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace qeldquarn

#endif  // QUARN_COMMON_MUTEX_H_
