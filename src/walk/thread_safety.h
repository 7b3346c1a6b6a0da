// Locking annotations for clang's thread-safety analysis (-Wthread-safety), and a scoped guard
// it understands: libstdc++'s std::lock_guard and std::unique_lock carry no annotations, so the
// analysis cannot see what they hold. Other compilers get empty macros.
#pragma once

#if defined(__clang__)
#define MARROWBY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MARROWBY_THREAD_ANNOTATION(x)
#endif

#define MARROWBY_CAPABILITY(name) MARROWBY_THREAD_ANNOTATION(capability(name))
#define MARROWBY_SCOPED_CAPABILITY MARROWBY_THREAD_ANNOTATION(scoped_lockable)
#define MARROWBY_GUARDED_BY(x) MARROWBY_THREAD_ANNOTATION(guarded_by(x))
#define MARROWBY_PT_GUARDED_BY(x) MARROWBY_THREAD_ANNOTATION(pt_guarded_by(x))
#define MARROWBY_REQUIRES(...) MARROWBY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MARROWBY_EXCLUDES(...) MARROWBY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define MARROWBY_ACQUIRE(...) MARROWBY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MARROWBY_RELEASE(...) MARROWBY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MARROWBY_TRY_ACQUIRE(...) MARROWBY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define MARROWBY_ASSERT_CAPABILITY(x) MARROWBY_THREAD_ANNOTATION(assert_capability(x))
#define MARROWBY_RETURN_CAPABILITY(x) MARROWBY_THREAD_ANNOTATION(lock_returned(x))
#define MARROWBY_NO_THREAD_SAFETY_ANALYSIS MARROWBY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace marrowby::walk {

// Holds a MARROWBY_CAPABILITY lock for its scope. unlock() and lock() let go of it and take it
// again within the scope, as a wait on a signal does; the analysis follows both.
template <class M>
class MARROWBY_SCOPED_CAPABILITY Held {
 public:
  explicit Held(M& lock) MARROWBY_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  // Releases only what is still held: the analysis cannot follow a release on a condition.
  ~Held() MARROWBY_RELEASE() MARROWBY_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) {
      lock_.unlock();
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  void unlock() MARROWBY_RELEASE() {
    lock_.unlock();
    held_ = false;
  }
  void lock() MARROWBY_ACQUIRE() {
    lock_.lock();
    held_ = true;
  }

 private:
  M& lock_;
  bool held_ = true;
};

}  // namespace marrowby::walk
