// Accesses to the data that the three tasks share. The data keeps its plain layout (ints, a
// double, handles), since generated code, blocks and tests name it directly; from C++ every
// access that another thread may make at the same time goes through these, so each one is a
// single load or store that the compiler may neither split, repeat nor hoist out of a loop.
#pragma once

#include <atomic>

namespace rt_shared {

// Flags, the run state and TIME: one value, polled; no other data rides on it.
template <class T>
inline T load(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}
template <class T>
inline void store(T& v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}

// Task handles: the thread that created its task publishes the handle (release), and a thread
// that reads it (acquire) may then use the task with everything its creator wrote before.
template <class T>
inline T acquire(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}
template <class T>
inline void publish(T& v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_release);
}

}  // namespace rt_shared

// The signal handler stores the flags; the step reads TIME's neighbours in hard real time.
static_assert(std::atomic_ref<int>::is_always_lock_free);
static_assert(std::atomic_ref<double>::is_always_lock_free);
