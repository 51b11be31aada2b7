#pragma once
// The host name resolver: one thread that makes the blocking lookups, a
// cache of every address of a name for six hours, and delivery of results
// on the network thread.
//
// Threading: submit, cancel, mark and deliver are called on the network
// thread or by a thread holding the engine lock; the lookups run on the
// resolver's own thread. Callbacks run only in deliver() (network thread,
// engine lock held, resolver lock not held) or, for a cache hit, at once
// inside submit() on the calling thread. The queues and the cache are
// guarded by the resolver's own mutex; the blocking calls run outside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/net_clock.h"
#include "platform/name_lookup.h"

namespace vx {

using os::IpAddress;
class SocketTable;
struct ResolverHooks;

namespace resolve_flag {
inline constexpr uint32_t reverse = 1;    // address to name
inline constexpr uint32_t tail = 2;       // queue behind earlier requests (else run next)
inline constexpr uint32_t no_cache = 4;   // do not keep the result in the cache
inline constexpr uint32_t ipv4_only = 8;  // answer with an IPv4 address only (11001 if none)
}  // namespace resolve_flag

struct ResolveResult {
  int error = 0;       // 0, or a program code (11001: the name does not resolve)
  std::string name;    // forward: the name asked for; reverse: the name found
  IpAddress address;   // forward: the address picked; reverse: the address asked about
};

// Called exactly once per request unless its owner cancelled first.
using ResolveCallback = std::function<void(uint32_t argument, const ResolveResult& result)>;

// The blocking lookups the thread makes; tests replace them with fakes.
struct NameLookup {
  std::function<int(const std::string& name, std::vector<IpAddress>& out)> forward;
  std::function<int(const IpAddress& address, std::string& out)> reverse;
};
// getaddrinfo / getnameinfo.
NameLookup system_name_lookup();

class ResolverThread {
 public:
  static constexpr int64_t cache_seconds = 21600;  // six hours
  static constexpr size_t max_addresses = 8;       // per cached name

  struct Options {
    NetClock* clock = nullptr;   // ages of cache entries; default system_net_clock()
    NameLookup lookup;           // default system_name_lookup()
    // Called on the resolver thread when a result waits for deliver(), to
    // wake the network thread. May be empty.
    std::function<void()> wake;
  };

  ResolverThread();
  explicit ResolverThread(Options options);
  // Stops the thread; undelivered results are dropped without callbacks.
  ~ResolverThread();
  ResolverThread(const ResolverThread&) = delete;
  ResolverThread& operator=(const ResolverThread&) = delete;

  bool start();
  void stop();

  // Forward lookup of name. A cache hit calls back at once, on this thread,
  // and returns true; otherwise the request is queued (at the head unless
  // flag tail) and the result comes through deliver(). owner is an opaque
  // key for cancel(): a socket handler's id or an object's address.
  bool submit(const std::string& name, uint32_t flags, uint64_t owner, uint32_t argument,
              ResolveCallback callback);
  // Reverse lookup (flag reverse is implied; flag no_cache is meaningless).
  void submit_reverse(const IpAddress& address, uint32_t flags, uint64_t owner, uint32_t argument,
                      ResolveCallback callback);
  // No callback of owner runs after this returns: pending requests are
  // dropped, the one in progress and finished ones lose their callback.
  void cancel(uint64_t owner);
  // Calls back every finished request, in order of completion.
  void deliver();
  // Marks address bad (connecting to it failed) or good again in every
  // cached name holding it; bad addresses are picked only when no other is left.
  void mark(const IpAddress& address, bool good);

  // Hooks for SocketTable::resolver: names of stream connections resolve to
  // IPv4 addresses and complete through SocketTable::deliver_resolved.
  ResolverHooks socket_hooks(SocketTable& table);

  // For tests and statistics.
  size_t pending() const;
  size_t cache_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx
