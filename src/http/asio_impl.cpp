// The one translation unit that compiles the networking library's
// implementation (the build defines BOOST_ASIO_SEPARATE_COMPILATION), and the
// place where its per-socket records get their memory.
//
// The reactor keeps one small record per socket ever registered and reuses
// them, never freeing one while the loop lives. Allocated from the heap, they
// fell between the much larger objects of their connections (session, buffers),
// so that after a burst of 4000 connections some 6000 live 168-byte records
// held on to every page of 20 MiB of otherwise free heap: the process stayed
// at twice its idle size. Taken from dense blocks of their own instead, they
// pin about a megabyte and the rest of the heap goes back to the system.
#include <boost/asio/detail/epoll_reactor.hpp>

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace vorna::http::detail {
namespace {

using State = boost::asio::detail::epoll_reactor::descriptor_state;

// Fixed-size slots carved from 64 KiB blocks; freed slots are reused. Blocks
// are kept for the life of the process (so are the records).
class DenseSlots {
 public:
  void* take() {
    std::lock_guard lk(mu_);
    if (free_) {
      Free* f = free_;
      free_ = f->next;
      return f;
    }
    if (left_ == 0) {
      next_ = static_cast<std::byte*>(::operator new(kBlock, std::align_val_t{alignof(State)}));
      blocks_.push_back(next_);
      left_ = kBlock / kSlot;
    }
    void* p = next_;
    next_ += kSlot;
    --left_;
    return p;
  }
  void give(void* p) {
    std::lock_guard lk(mu_);
    free_ = new (p) Free{free_};
  }

 private:
  struct Free {
    Free* next;
  };
  static constexpr size_t kSlot = (sizeof(State) + alignof(State) - 1) / alignof(State) * alignof(State);
  static constexpr size_t kBlock = 64 * 1024;
  static_assert(kSlot >= sizeof(Free));
  std::mutex mu_;
  Free* free_ = nullptr;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  std::vector<std::byte*> blocks_;  // every block stays reachable (leak checkers)
};

DenseSlots& slots() {
  static DenseSlots* s = new DenseSlots();  // never destroyed: reactors may outlive static destruction
  return *s;
}

}  // namespace
}  // namespace vorna::http::detail

namespace boost::asio::detail {

// The reactor creates and destroys its records only through these two.
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer each record stays a heap object of its own, checked
// as such.
#else
template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* p = vorna::http::detail::slots().take();
  try {
    return new (p) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    vorna::http::detail::slots().give(p);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  vorna::http::detail::slots().give(o);
}
#endif

}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
