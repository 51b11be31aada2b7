/*
 * Runs blocking forward and reverse lookups on one worker thread. submit and submit_reverse queue
 * Requests on pending, at the front unless flag tail; run() takes them one at a time, looks up
 * with the lock released, caches forward answers, parks each request in finished and calls wake.
 * deliver() then hands finished results to their callbacks with the lock released. cancel() only
 * empties callbacks, and every stage drops or skips a request whose callback is empty.
 */
#include "net/resolver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "net/socket_table.h"
#include "platform/error_codes.h"

namespace vx {

// Each returns 0 or an error code and fills out.
NameLookup system_name_lookup() {
  NameLookup l;
  l.forward = [](const std::string& name, std::vector<IpAddress>& out) {
    return os::lookup_host_addresses(name, out);
  };
  l.reverse = [](const IpAddress& address, std::string& out) { return os::lookup_address_name(address, out); };
  return l;
}

namespace {

// One lookup; a unique_ptr owns it through pending, the worker, finished and delivering.
struct Request {
  uint64_t owner = 0;
  uint32_t argument = 0;
  ResolveCallback callback;  // empty once cancelled
  uint32_t flags = 0;
  ResolveResult result;      // name / address asked for, then the answer
};

// Bit i of bad_mask marks addresses[i] bad; the max_addresses cap of 8 keeps every bit within 32.
struct CacheEntry {
  std::string name;
  int64_t stored = 0;
  uint32_t bad_mask = 0;
  std::vector<IpAddress> addresses;  // 1 to max_addresses
};

}  // namespace

struct ResolverThread::Impl {
  NetClock* clock;
  NameLookup lookup;
  std::function<void()> wake;

  mutable std::mutex mutex;
  std::condition_variable signal;
  std::deque<std::unique_ptr<Request>> pending;
  std::vector<std::unique_ptr<Request>> finished;
  std::vector<std::unique_ptr<Request>> delivering;  // the batch deliver() works through
  // The request run() holds while unlocked, so cancel() can still reach it; null otherwise.
  Request* in_progress = nullptr;
  std::vector<CacheEntry> cache;
  bool stop = false;
  bool delivering_now = false;
  std::thread thread;

  // Under the lock. Drops entries past their lifetime on the way.
  CacheEntry* find_cached(const std::string& name) {
    const int64_t now = clock->unix_seconds();
    CacheEntry* hit = nullptr;
    // With cache_seconds 21600, an entry stored at second 1000 is dropped once now passes 22600.
    std::erase_if(cache, [&](const CacheEntry& e) { return now - e.stored > cache_seconds; });
    for (CacheEntry& e : cache) {
      if (e.name == name) {
        hit = &e;
        break;
      }
    }
    return hit;
  }

  // Under the lock. An address not marked bad, at random among several;
  // when every eligible one is bad they all become eligible again.
  static IpAddress pick(CacheEntry& entry, uint32_t flags) {
    auto eligible = [&](size_t i) { return !(flags & resolve_flag::ipv4_only) || entry.addresses[i].is_v4(); };
    std::vector<size_t> choice;
    // Round one takes eligible addresses not marked bad; if none, their bad bits are cleared and
    // round two takes them all, so with A and B both bad either may be picked.
    for (int round = 0; round < 2 && choice.empty(); ++round) {
      for (size_t i = 0; i < entry.addresses.size(); ++i) {
        if (eligible(i) && !(entry.bad_mask & (1u << i))) choice.push_back(i);
      }
      if (choice.empty()) {
        for (size_t i = 0; i < entry.addresses.size(); ++i) {
          if (eligible(i)) entry.bad_mask &= ~(1u << i);
        }
      }
    }
    // Only when nothing is eligible, e.g. ipv4_only with IPv6 answers alone; callers turn the
    // invalid address into host_not_found.
    if (choice.empty()) return {};
    const size_t i = choice.size() == 1 ? choice[0] : choice[random_u32() % choice.size()];
    return entry.addresses[i];
  }

  void run() {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      // Stop wins over queued work, which stays in pending.
      signal.wait(hold, [&] { return stop || !pending.empty(); });
      if (stop) return;
      std::unique_ptr<Request> request = std::move(pending.front());
      pending.pop_front();
      if (!request->callback) continue;  // cancelled while pending
      in_progress = request.get();
      // Inputs are copied under the lock, since cancel() may change the request during the
      // unlocked lookup.
      const std::string name = request->result.name;
      const IpAddress address = request->result.address;
      const uint32_t flags = request->flags;
      hold.unlock();

      std::vector<IpAddress> addresses;
      std::string found;
      int error = 0;
      if (flags & resolve_flag::reverse) {
        error = lookup.reverse ? lookup.reverse(address, found) : err::host_not_found;
        // Success with an empty answer counts as not found.
        if (error == 0 && found.empty()) error = err::host_not_found;
      } else {
        error = lookup.forward ? lookup.forward(name, addresses) : err::host_not_found;
        if (error == 0 && addresses.empty()) error = err::host_not_found;
      }

      hold.lock();
      // Cleared before the request can be freed below, so cancel() never follows a stale pointer.
      in_progress = nullptr;
      request->result.error = error;
      if (error == 0 && (flags & resolve_flag::reverse)) {
        request->result.name = std::move(found);
      } else if (error == 0) {
        // The answer is cut to max_addresses, this request gets a pick, and unless no_cache the
        // entry replaces any older one of that name.
        CacheEntry entry;
        entry.name = name;
        entry.stored = clock->unix_seconds();
        entry.addresses = std::move(addresses);
        if (entry.addresses.size() > max_addresses) entry.addresses.resize(max_addresses);
        request->result.address = pick(entry, flags);
        if (!request->result.address.valid()) request->result.error = err::host_not_found;
        if (!(flags & resolve_flag::no_cache)) {
          std::erase_if(cache, [&](const CacheEntry& e) { return e.name == name; });
          cache.push_back(std::move(entry));
        }
      }
      // Cancelled mid-lookup: dropped here, though its answer is already cached.
      if (!request->callback) continue;  // cancelled while in progress
      finished.push_back(std::move(request));
      // wake runs unlocked so it may call back into the resolver.
      hold.unlock();
      if (wake) wake();
      hold.lock();
    }
  }
};

ResolverThread::ResolverThread() : ResolverThread(Options{}) {}

ResolverThread::ResolverThread(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->clock = options.clock ? options.clock : &system_net_clock();
  // A NameLookup with either function set replaces both; the missing one then answers
  // host_not_found.
  impl_->lookup = options.lookup.forward || options.lookup.reverse ? std::move(options.lookup) : system_name_lookup();
  impl_->wake = std::move(options.wake);
}

ResolverThread::~ResolverThread() { stop(); }

bool ResolverThread::start() {
  if (impl_->thread.joinable()) return false;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    // Reset so the object can run again after stop().
    impl_->stop = false;
  }
  impl_->thread = std::thread([this] { impl_->run(); });
  return true;
}

void ResolverThread::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->stop = true;
  }
  impl_->signal.notify_all();
  impl_->thread.join();
}

bool ResolverThread::submit(const std::string& name, uint32_t flags, uint64_t owner, uint32_t argument,
                            ResolveCallback callback) {
  // Forward requests never carry reverse, whatever flags hold.
  flags &= ~resolve_flag::reverse;
  {
    std::unique_lock<std::mutex> hold(impl_->mutex);
    // A hit, even with no_cache, answers before submit returns, the callback running unlocked.
    if (CacheEntry* hit = impl_->find_cached(name)) {
      ResolveResult result;
      result.name = name;
      result.address = Impl::pick(*hit, flags);
      if (!result.address.valid()) result.error = err::host_not_found;
      hold.unlock();
      if (callback) callback(argument, result);
      return true;
    }
    auto request = std::make_unique<Request>();
    request->owner = owner;
    request->argument = argument;
    request->callback = std::move(callback);
    request->flags = flags;
    request->result.name = name;
    if (flags & resolve_flag::tail) {
      impl_->pending.push_back(std::move(request));
    } else {
      impl_->pending.push_front(std::move(request));
    }
  }
  impl_->signal.notify_one();
  return false;
}

void ResolverThread::submit_reverse(const IpAddress& address, uint32_t flags, uint64_t owner, uint32_t argument,
                                    ResolveCallback callback) {
  auto request = std::make_unique<Request>();
  request->owner = owner;
  request->argument = argument;
  request->callback = std::move(callback);
  request->flags = flags | resolve_flag::reverse;
  request->result.address = address;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    if (flags & resolve_flag::tail) {
      impl_->pending.push_back(std::move(request));
    } else {
      impl_->pending.push_front(std::move(request));
    }
  }
  impl_->signal.notify_one();
}

void ResolverThread::cancel(uint64_t owner) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  auto clear = [&](std::unique_ptr<Request>& r) {
    // Emptied callbacks make run() drop the request and deliver() skip it.
    if (r && r->owner == owner) r->callback = nullptr;
  };
  for (auto& r : impl_->pending) clear(r);
  for (auto& r : impl_->finished) clear(r);
  for (auto& r : impl_->delivering) clear(r);
  // The request under lookup sits in no queue, so it is reached through in_progress.
  if (impl_->in_progress && impl_->in_progress->owner == owner) impl_->in_progress->callback = nullptr;
}

void ResolverThread::deliver() {
  if (impl_->delivering_now) return;  // a callback asked again: the outer call goes on
  impl_->delivering_now = true;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    // Results finishing during this call wait for the next deliver().
    impl_->delivering = std::move(impl_->finished);
    impl_->finished.clear();
  }
  // Each callback is taken under the lock and run without it, and the size is reread each step, so
  // a callback may cancel later entries or submit new requests.
  for (size_t i = 0;; ++i) {
    ResolveCallback callback;
    uint32_t argument = 0;
    ResolveResult result;
    {
      std::lock_guard<std::mutex> hold(impl_->mutex);
      if (i >= impl_->delivering.size()) {
        impl_->delivering.clear();
        break;
      }
      Request& r = *impl_->delivering[i];
      callback = std::move(r.callback);
      // A moved-from function is not guaranteed empty, so it is cleared explicitly.
      r.callback = nullptr;
      argument = r.argument;
      result = std::move(r.result);
    }
    if (callback) callback(argument, result);
  }
  impl_->delivering_now = false;
}

void ResolverThread::mark(const IpAddress& address, bool good) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  for (CacheEntry& e : impl_->cache) {
    for (size_t i = 0; i < e.addresses.size(); ++i) {
      if (e.addresses[i] != address) continue;
      if (good) {
        e.bad_mask &= ~(1u << i);
      } else {
        e.bad_mask |= 1u << i;
      }
    }
  }
}

ResolverHooks ResolverThread::socket_hooks(SocketTable& table) {
  ResolverHooks hooks;
  hooks.resolve = [this, &table](uint64_t owner, const std::string& name) {
    // owner doubles as the cancel key, and a failure reaches the table as false.
    submit(name, resolve_flag::ipv4_only, owner, 0, [&table, owner](uint32_t, const ResolveResult& r) {
      table.deliver_resolved(owner, r.error == 0, r.address.v4);
    });
  };
  hooks.cancel = [this](uint64_t owner) { cancel(owner); };
  return hooks;
}

size_t ResolverThread::pending() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  // Counted from submit until deliver() takes the batch, cancelled requests still queued included.
  return impl_->pending.size() + (impl_->in_progress ? 1 : 0) + impl_->finished.size();
}

size_t ResolverThread::cache_size() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->cache.size();
}

}  // namespace vx
