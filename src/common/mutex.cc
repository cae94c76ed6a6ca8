/*
 * Wraps one pthread mutex with default attributes for the object's lifetime; the destructor may
 * run only once no thread holds it.
 */
#include "common/mutex.h"

#include <string.h>

namespace qeldquarn {

Mutex::Mutex() {
  memset(&mutex_, 0, sizeof(mutex_));
  pthread_mutex_init(&mutex_, nullptr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

bool Mutex::Lock() { return pthread_mutex_lock(&mutex_) == 0; }

bool Mutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

bool Mutex::Unlock() { return pthread_mutex_unlock(&mutex_) == 0; }

}  // namespace qeldquarn
