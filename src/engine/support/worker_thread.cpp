/*
 * Start() keeps run and arg, then asks the system side for one thread.
 */
#include "worker_thread.h"

namespace olk {

bool WorkerThread::Start(void (*run)(void*), void* arg) {
  if (system_) return false;
  run_ = run;
  arg_ = arg;
  return StartSystem();
}

}  // namespace olk
