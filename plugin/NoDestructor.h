#pragma once
// A value made on first use and never destroyed: the plug-in's process-wide
// objects stay alive until the host process is gone, so no exit-time
// destructor runs plug-in code while the host's threads may still call in.

#include <new>
#include <utility>

namespace plugin {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace plugin
