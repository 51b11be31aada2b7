// SHA-1 throughput: the portable and SHA-NI paths against OpenSSL, over one
// 16 KiB block (the disk thread's read unit) and one 1 MiB piece.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "base/sha1.h"

#ifdef VELLOX_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// 16384 bytes. Input sizes come only from these two constants, and neither exceeds the buffer that
// input() builds.
constexpr size_t kBlock = 16 * 1024;
// 1048576 bytes, exactly 64 blocks of kBlock, so the block-by-block loop below covers the piece
// with no remainder.
constexpr size_t kPiece = 1024 * 1024;

// Builds the 1 MiB buffer once, on first call, and hands the same bytes to every benchmark. The
// fixed seed 1 makes each run hash identical data. Each benchmark calls this before its timed
// loop, so the build cost is never timed.
const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kPiece);
    std::mt19937 rng(1);
    // The generator yields 32-bit values; the cast keeps only the low 8 bits.
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return data;
}

// Forces the process-wide implementation that vx::sha1_hash and Sha1Context use. On failure it
// marks the run skipped, and the caller must return at once.
bool use(benchmark::State& state, vx::Sha1Impl impl) {
  if (!vx::sha1_set_implementation(impl)) {
    state.SkipWithError("CPU lacks the SHA extensions");
    return false;
  }
  return true;
}

void BM_Vellox(benchmark::State& state, vx::Sha1Impl impl) {
  if (!use(state, impl)) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = input().data();
  for (auto _ : state) {
    vx::Sha1Digest d = vx::sha1_hash(data, n);
    benchmark::DoNotOptimize(d);
  }
  // Throughput is iterations times n; for example, 1000 iterations at 16384 bytes reports 16384000
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  // Restores automatic selection so that later benchmarks, including BM_Beyond4GiB, do not inherit
  // the forced choice.
  vx::sha1_set_implementation(vx::Sha1Impl::automatic);
}

// A piece checked as the disk thread does it: one running context, fed block by block.
void BM_VelloxPieceInBlocks(benchmark::State& state, vx::Sha1Impl impl) {
  if (!use(state, impl)) return;
  const uint8_t* data = input().data();
  for (auto _ : state) {
    vx::Sha1Context ctx;
    ctx.init();
    for (size_t off = 0; off < kPiece; off += kBlock) ctx.update(data + off, kBlock);
    vx::Sha1Digest d;
    ctx.final(d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPiece));
  vx::sha1_set_implementation(vx::Sha1Impl::automatic);
}

BENCHMARK_CAPTURE(BM_Vellox, portable, vx::Sha1Impl::portable)->Arg(kBlock)->Arg(kPiece);
BENCHMARK_CAPTURE(BM_Vellox, hardware, vx::Sha1Impl::hardware)->Arg(kBlock)->Arg(kPiece);
BENCHMARK_CAPTURE(BM_VelloxPieceInBlocks, portable, vx::Sha1Impl::portable);
BENCHMARK_CAPTURE(BM_VelloxPieceInBlocks, hardware, vx::Sha1Impl::hardware);

#ifdef VELLOX_HAVE_OPENSSL
struct OpenSslSha1 {
  // The null library context fetches from the default context. A null result is caught by ok().
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~OpenSslSha1() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  bool ok() const { return md != nullptr && ctx != nullptr; }
  void begin() { EVP_DigestInit_ex(ctx, md, nullptr); }
  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  vx::Sha1Digest end() {
    vx::Sha1Digest d;
    // Receives the written digest length, which is not used afterwards.
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, d.bytes.data(), &len);
    return d;
  }
};

void BM_OpenSsl(benchmark::State& state) {
  OpenSslSha1 sha;
  if (!sha.ok()) {
    state.SkipWithError("OpenSSL has no SHA1");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = input().data();
  for (auto _ : state) {
    sha.begin();
    sha.add(data, n);
    vx::Sha1Digest d = sha.end();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_OpenSsl)->Arg(kBlock)->Arg(kPiece);

// Past 4 GiB: one update of 4 GiB + 100 zero bytes and the same stream in 1 MiB
// updates must both match OpenSSL (the 64-bit byte count at work). Runs once.
void BM_Beyond4GiB(benchmark::State& state) {
  // 2^32 + 100 = 4294967396 bytes, so the length overflows a 32-bit count.
  constexpr size_t kTotal = (size_t{1} << 32) + 100;
  // calloc maps untouched zero pages, so this costs no real memory.
  std::unique_ptr<uint8_t, decltype(&std::free)> zeros(
      static_cast<uint8_t*>(std::calloc(kTotal, 1)), &std::free);
  OpenSslSha1 sha;
  if (!zeros || !sha.ok()) {
    state.SkipWithError("no memory or no OpenSSL SHA1");
    return;
  }
  for (auto _ : state) {
    const vx::Sha1Digest whole = vx::sha1_hash(zeros.get(), kTotal);
    vx::Sha1Context ctx;
    ctx.init();
    // 4096 full 1 MiB updates reach 2^32 bytes; the last pass has only 100 bytes left, which min
    // clamps to.
    for (size_t off = 0; off < kTotal; off += kPiece) ctx.update(zeros.get() + off, std::min(kPiece, kTotal - off));
    vx::Sha1Digest chunked;
    ctx.final(chunked);
    // The OpenSSL reference is excluded from timing, so the timed work is the two vx hashes,
    // counted as 2 × kTotal bytes below.
    state.PauseTiming();
    sha.begin();
    sha.add(zeros.get(), kTotal);
    const vx::Sha1Digest want = sha.end();
    state.ResumeTiming();
    if (whole != want || chunked != want) state.SkipWithError("digest beyond 4 GiB differs from OpenSSL");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kTotal));
}
// A single iteration, because each pass hashes about 8 GiB through vx plus 4 GiB through OpenSSL.
BENCHMARK(BM_Beyond4GiB)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
