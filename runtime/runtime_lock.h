// The scoped hold of the runtime's one mutex.
#ifndef DRENNIK_RUNTIME_RUNTIME_LOCK_H
#define DRENNIK_RUNTIME_RUNTIME_LOCK_H

#include <pthread.h>
#include <signal.h>

#include "runtime_state.h"

// Locks `mutex` for the life of the object, with SIGALRM blocked on the
// calling thread meanwhile. The main thread's SIGALRM handler may hold that
// thread for as long as the task is suspended; if it struck while the main
// thread held the mutex, the timer thread could never take it again to read
// the "<resume/>" that ends the suspension. (The timer thread has SIGALRM
// blocked for good, so there the mask change is a no-op.)
class RuntimeLock {
  public:
    RuntimeLock() {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
        pthread_mutex_lock(&orvik_runtime::rt.mutex);
    }
    ~RuntimeLock() { unlock(); }
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;

    // Releases early (before a call that does not return); idempotent.
    void unlock() {
        if (!held_) return;
        held_ = false;
        pthread_mutex_unlock(&orvik_runtime::rt.mutex);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

  private:
    sigset_t saved_;
    bool held_ = true;
};

#endif  // DRENNIK_RUNTIME_RUNTIME_LOCK_H
