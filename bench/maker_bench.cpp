// Torrent maker hashing speed: a source held in memory (a file in /dev/shm,
// or the folder given) hashed by the maker through its disk thread, next to
// OpenSSL's SHA-1 over the same bytes (a copy in the process's memory, piece
// by piece) in the same run. Prints MB/s of each and the ratio (maker / OpenSSL).
//
//   maker_bench [MIB [FOLDER [REPEATS]]]     default 1024 MiB in /dev/shm, 3 runs
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/torrent_maker.h"
#include "base/sha1.h"
#include "platform/sync.h"
#include "platform/utf.h"

#ifdef VELLOX_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for the maker to hash the file, or a negative number on failure.
double run_maker(const fs::path& file, std::string& hashes, uint32_t& piece_length) {
  vx::MakerListing listing = vx::list_maker_source(vx::os::utf8_to_utf16(file.string()));
  if (!listing.error.empty()) return -1;
  vx::DiskThread disk;
  vx::os::AutoResetEvent wake;
  disk.set_completion_notifier([&wake] { wake.set(); });
  if (!disk.start()) return -1;
  vx::TorrentMaker maker(disk);
  std::string why;
  const auto start = Clock::now();
  if (!maker.start(listing.source, 0, why)) return -1;
  while (!maker.finished()) {
    wake.wait(50);
    disk.deliver_disk_completions();
  }
  const double took = seconds_since(start);
  disk.stop(10000);
  if (!maker.succeeded()) return -1;
  hashes = maker.hashes();
  piece_length = maker.piece_length();
  return took;
}

#ifdef VELLOX_HAVE_OPENSSL
// Seconds for OpenSSL to hash the bytes piece by piece, from a buffer
// already in the process's memory (the strictest reference: no reads).
double run_openssl(const std::vector<uint8_t>& data, uint32_t piece_length, std::string& hashes) {
  const size_t size = data.size();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const uint8_t* bytes = data.data();
  hashes.clear();
  const auto start = Clock::now();
  for (size_t at = 0; at < size; at += piece_length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, bytes + at, std::min<size_t>(piece_length, size - at));
    EVP_DigestFinal_ex(ctx, digest, &n);
    hashes.append(reinterpret_cast<const char*>(digest), n);
  }
  const double took = seconds_since(start);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return took;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  uint32_t mib = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1024;
  if (mib == 0) mib = 1024;
  const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::path("/dev/shm");
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const uint64_t total = uint64_t(mib) << 20;

  std::error_code ec;
  const fs::space_info space = fs::space(parent, ec);
  if (ec || space.available < total + (64u << 20)) {
    std::fprintf(stderr, "need %u MiB free in %s\n", mib + 64, parent.c_str());
    return 1;
  }
  const fs::path file = parent / ("vx_maker_bench_" + std::to_string(::getpid()) + ".bin");
  std::vector<uint8_t> data(total);
  {
    std::mt19937_64 rng(7);
    for (uint64_t i = 0; i < total; i += 8) {
      const uint64_t x = rng();
      std::memcpy(data.data() + i, &x, 8);
    }
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out || std::fwrite(data.data(), 1, data.size(), out) != data.size()) return 1;
    std::fclose(out);
  }

  std::printf("maker_bench: %u MiB in %s, SHA-1 %s\n", mib, parent.c_str(),
              vx::sha1_active_implementation() == vx::Sha1Impl::hardware ? "SHA-NI" : "portable");
  double best_maker = 1e30;
  double best_openssl = 1e30;
  bool ok = true;
  for (int i = 0; i < repeats; ++i) {
    std::string ours;
    uint32_t piece_length = 0;
    const double m = run_maker(file, ours, piece_length);
    ok &= m > 0;
    if (m > 0) best_maker = std::min(best_maker, m);
#ifdef VELLOX_HAVE_OPENSSL
    std::string theirs;
    const double o = m > 0 ? run_openssl(data, piece_length, theirs) : -1;
    ok &= o > 0 && theirs == ours;
    if (o > 0) best_openssl = std::min(best_openssl, o);
    std::printf("run %d: maker %.3f s (%u-byte pieces), OpenSSL %.3f s, same hashes: %s\n", i + 1, m, piece_length,
                o, theirs == ours ? "yes" : "NO");
#else
    std::printf("run %d: maker %.3f s (%u-byte pieces)\n", i + 1, m, piece_length);
#endif
  }
  fs::remove(file, ec);
  const double mb = double(total) / 1e6;
  std::printf("maker:   %.0f MB/s\n", mb / best_maker);
#ifdef VELLOX_HAVE_OPENSSL
  std::printf("OpenSSL: %.0f MB/s\n", mb / best_openssl);
  std::printf("ratio maker / OpenSSL: %.2f\n", best_openssl / best_maker);
#endif
  return ok ? 0 : 1;
}
