// SPDX-License-Identifier: MIT
#include "common/work_pool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace marovex_work {

namespace {

// How long a thread that has run out of work looks for more before it
// sleeps. Waking a sleeping thread costs tens of microseconds (more on a
// virtual machine), as much as a small job; a caller reading chunk after
// chunk gives the next one well within this.
const std::chrono::microseconds spin_time(200);

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `done()` holds or spin_time has passed; whether it holds.
template <class Test>
bool spin_until(const Test& done) {
  const auto give_up = std::chrono::steady_clock::now() + spin_time;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      pause_briefly();
    }
    if (std::chrono::steady_clock::now() > give_up) return done();
  }
}

class work_pool {
 public:
  void run(int count, const std::function<void(int)>& job) {
    std::lock_guard<std::mutex> turn(turn_);
    start_workers(count - 1);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    next_ = 1;
    count_ = count;
    finished_.store(0);
    generation_.fetch_add(1);
    lock.unlock();
    wake_.notify_all();
    job(0);
    lock.lock();
    take_jobs(lock);  // those no worker has taken yet
    lock.unlock();
    spin_until([this, count] { return finished_.load() == count - 1; });
    lock.lock();
    done_.wait(lock, [this] { return finished_.load() == count_ - 1; });
    job_ = nullptr;
  }

 private:
  void start_workers(int wanted) {
    while (static_cast<int>(workers_.size()) < wanted) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        return;  // the calling thread takes the rest
      }
    }
  }

  // With `lock` held: runs the jobs not yet taken, one after the other.
  void take_jobs(std::unique_lock<std::mutex>& lock) {
    while (job_ != nullptr && next_ < count_) {
      const int index = next_++;
      const std::function<void(int)>& job = *job_;
      lock.unlock();
      job(index);
      lock.lock();
      if (finished_.fetch_add(1) + 1 == count_ - 1) done_.notify_all();
    }
  }

  void work() {
    unsigned long long seen = 0;
    for (;;) {
      spin_until([this, seen] { return generation_.load() != seen; });
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this, seen] { return generation_.load() != seen; });
      seen = generation_.load();
      take_jobs(lock);
    }
  }

  std::mutex turn_;  // one run at a time
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // Set with mutex_ held; the atomics are also read without it, to spin on.
  const std::function<void(int)>* job_ = nullptr;
  int next_ = 0, count_ = 0;
  std::atomic<int> finished_{0};
  std::atomic<unsigned long long> generation_{0};  // one more for each run
  std::vector<std::thread> workers_;  // never joined: they live as long as the process
};

}  // namespace

void run_jobs(int count, const std::function<void(int)>& job) {
  if (count <= 0) return;
  if (count == 1) {
    job(0);
    return;
  }
  // Never destroyed: its threads wait until the process ends. A child made
  // by fork has none of them, so it makes a pool of its own.
  static std::mutex made;
  static work_pool* pool = nullptr;
  static pid_t owner = 0;
  work_pool* current;
  {
    std::lock_guard<std::mutex> lock(made);
    if (pool == nullptr || owner != getpid()) {
      pool = new work_pool;
      owner = getpid();
    }
    current = pool;
  }
  current->run(count, job);
}

}  // namespace marovex_work
