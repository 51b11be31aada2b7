// Loopback streaming through one network thread: raw throughput with no
// limit (CPU cost per GiB), and how closely a global upload limit is kept.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/network_thread.h"
#include "net/listen_socket.h"
#include "net/stream_connection.h"

namespace {

using namespace vx;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr size_t kBlock = 256 * 1024;
// The 4 MiB target equals 16 blocks of 256 KiB queued ahead of the socket.
constexpr size_t kQueueTarget = 4 * 1024 * 1024;

// This is user plus system time for the whole process, so it includes the network thread as well
// as the bench thread.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Keeps its send chain topped up with a shared block (as piece reads from
// the disk arrive) or with copies of it.
class Sender : public StreamConnection {
 public:
  Sender(SocketTable& t, uint16_t port, uint64_t total, bool zero_copy)
      : StreamConnection(t), port_(port), left_(total), zero_copy_(zero_copy),
        block_(std::make_shared<std::vector<uint8_t>>(kBlock)) {
    // The block is filled once with a fixed pattern; it is never read back, so its contents serve
    // only as payload.
    for (size_t i = 0; i < kBlock; ++i) (*block_)[i] = static_cast<uint8_t>(i * 31);
  }
  bool parse_input() override {
    // Only the first call connects. Later calls only refill the send chain.
    if (protocol_state == 0) {
      protocol_state = 1;
      connect_to(kLoopback, port_);
    }
    // The loop stops at 4 MiB queued or when left_ runs out. The last block is shorter only if
    // total is not a multiple of 256 KiB, which 2 GiB is.
    while (left_ > 0 && send_chain.size() < kQueueTarget) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, kBlock));
      if (zero_copy_)
        write_block(block_, block_->data(), n);
      else
        write_bytes(block_->data(), n);
      left_ -= n;
    }
    return false;
  }

 private:
  uint16_t port_;
  uint64_t left_;
  bool zero_copy_;
  std::shared_ptr<std::vector<uint8_t>> block_;
};

class Sink : public StreamConnection {
 public:
  Sink(SocketTable& t, std::atomic<uint64_t>* received) : StreamConnection(t), received_(received) {}
  bool parse_input() override {
    size_t n = receive_chain.size();
    if (n == 0) return false;
    // Everything received is dropped, and only its length is added to the shared counter.
    receive_chain.discard(n);
    // Relaxed order is enough here because the counter is only summed and read as a total by the
    // bench thread.
    received_->fetch_add(n, std::memory_order_relaxed);
    return false;
  }

 private:
  std::atomic<uint64_t>* received_;
};

struct Pair {
  BufferPool pool;
  std::unique_ptr<NetworkThread> net;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> ready{false};
  Sender* sender = nullptr;

  // This constructor returns after the posted setup has run, or after about 1,000 ms of polling,
  // whichever comes first.
  Pair(uint64_t total, bool zero_copy, uint32_t upload_limit) {
    NetworkThread::Options o;
    o.pool = &pool;
    net = std::make_unique<NetworkThread>(o);
    net->limiter().params.upload_limit = upload_limit;
    // Under a limit the socket never pushes back, so nothing wakes the
    // sender: refill it from the engine tick, as disk reads would.
    net->hooks.engine_tick = [this](uint32_t, bool) {
      // A refill is requested only when less than half the target, 2 MiB, is queued.
      if (sender && sender->send_chain.size() < kQueueTarget / 2) sender->flags |= handler_flag::needs_processing;
    };
    // The listener, sink and sender are created inside the posted task, so they come into being on
    // the network thread.
    net->post([&] {
      auto* listener = net->table().create<ListenSocket>();
      listener->hooks().accepted = [this](os::SocketHandle s, uint32_t, uint16_t) {
        net->table().create<Sink>(&received)->attach_socket(s);
      };
      // Port 0 lets the system choose a free port, which bound_port then hands to the sender.
      listener->open_listener(kLoopback, 0);
      sender = net->table().create<Sender>(listener->bound_port(), total, zero_copy);
      if (upload_limit != 0) {
        sender->rate.upload_weight = 10;
        sender->rate.upload_limited = true;
      }
      ready = true;
    });
    net->start();
    for (int i = 0; i < 1000 && !ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The network thread is stopped and destroyed here, before the members, so pool and received
  // outlive it.
  ~Pair() {
    net->stop();
    net.reset();
  }
};

void stream_unlimited(benchmark::State& state, bool zero_copy) {
  // This is 2 GiB, or 2,147,483,648 bytes.
  const uint64_t total = 2ull << 30;
  for (auto _ : state) {
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    // Pair is built inside the measured window, so connection setup counts toward the time.
    Pair pair(total, zero_copy, 0);
    // Bounded: even 20 MB/s finishes well inside this.
    for (int i = 0; i < 120000 && pair.received.load() < total; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    uint64_t got = pair.received.load();
    // This feeds the manual timing registered below with UseManualTime.
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = static_cast<double>(got) / seconds / 1e6;
    // For example, 3 CPU seconds spent moving 2 GiB gives 1.5.
    state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(got) / (1ull << 30));
    state.counters["GiB"] = static_cast<double>(got) / (1ull << 30);
  }
}

void BM_Loopback2GiB_ZeroCopyBlocks(benchmark::State& state) { stream_unlimited(state, true); }
void BM_Loopback2GiB_CopiedWrites(benchmark::State& state) { stream_unlimited(state, false); }

void BM_Limited1MiBps20s(benchmark::State& state) {
  const uint32_t limit = 1 << 20;
  const int seconds = 20;
  for (auto _ : state) {
    // With 1 TiB to send, the sender cannot run out during the 20-second window at 1 MiB/s.
    Pair pair(1ull << 40, true, limit);
    // Let the connection settle, then measure a window of whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t start = pair.received.load();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    uint64_t got = pair.received.load() - start;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(elapsed);
    double rate = static_cast<double>(got) / elapsed;
    state.counters["rate_B_per_s"] = rate;
    // A value of 1.0 means the measured rate matched the limit exactly.
    state.counters["rate_over_limit"] = rate / limit;
  }
}

}  // namespace

// Each iteration streams gigabytes or waits 20 seconds, so a single iteration is run.
BENCHMARK(BM_Loopback2GiB_ZeroCopyBlocks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loopback2GiB_CopiedWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Limited1MiBps20s)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
