/*
 * Gives Monitor and WorkerThread their Windows side: a slim reader/writer lock, always taken
 * exclusive, with one condition variable, and a thread made by CreateThread.
 */
#include <windows.h>

#include <new>

#include "worker_thread.h"

namespace olk {

struct Monitor::System {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
};

Monitor::Monitor() : system_(new System) {}
// An SRWLOCK and a CONDITION_VARIABLE need no teardown, so only System is freed.
Monitor::~Monitor() = default;
void Monitor::Lock() { AcquireSRWLockExclusive(&system_->lock); }
void Monitor::Unlock() { ReleaseSRWLockExclusive(&system_->lock); }
// Flags 0 retakes the lock exclusive on waking, matching Lock().
void Monitor::Wait() { SleepConditionVariableSRW(&system_->cond, &system_->lock, INFINITE, 0); }
void Monitor::NotifyAll() { WakeAllConditionVariable(&system_->cond); }

struct WorkerThread::System {
  HANDLE thread;
};

namespace {

DWORD WINAPI Trampoline(LPVOID self) {
  WorkerThread::Run(static_cast<WorkerThread*>(self));
  return 0;
}

}  // namespace

bool WorkerThread::StartSystem() {
  System* s = new (std::nothrow) System;
  if (!s) return false;
  /* A small stack: the work is a loop over buffers the caller owns. */
  s->thread = CreateThread(nullptr, 256 * 1024, Trampoline, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // CreateThread returns NULL on failure; System is then freed and the caller does the work
  // itself.
  if (!s->thread) {
    delete s;
    return false;
  }
  system_ = s;
  return true;
}

void WorkerThread::Join() {
  if (!system_) return;
  WaitForSingleObject(system_->thread, INFINITE);
  // The handle is closed only after the thread has ended, and system_ is cleared so Start() may
  // run again.
  CloseHandle(system_->thread);
  delete system_;
  system_ = nullptr;
}

}  // namespace olk
