// Parsing and encoding the two big bencoded shapes the program handles: a
// metainfo file with tens of thousands of piece hashes and a resume file
// with hundreds of torrents.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/bencode.h"

namespace {

using vx::BencValue;
using vx::BencWriter;

// A multi-file .torrent with 65,534 pieces of 20 bytes each.
std::string make_metainfo() {
  // The fixed seed makes the generated input identical on every run, so timings from different
  // runs compare like for like.
  std::mt19937 rng(1);
  BencValue root = BencValue::make_dict();
  root.dict_set("announce", BencValue::make_string("http://tracker.example.org:6969/announce"));
  root.dict_set("comment", BencValue::make_string("benchmark"));
  root.dict_set("creation date", BencValue::make_int(1700000000));
  // dict_set returns a reference to the value it stored, so the nested "info" dictionary is filled
  // in place after it is inserted into root.
  BencValue& info = root.dict_set("info", BencValue::make_dict());
  info.dict_set("name", BencValue::make_string("Some.Large.Collection"));
  info.dict_set("piece length", BencValue::make_int(262144));
  // 65,534 pieces of 20 bytes each make a single string of 1,310,680 bytes, which is the bulk of
  // the encoded output.
  std::string pieces(size_t{20} * 65534, '\0');
  // Only the low 8 bits of each 32-bit draw survive the cast, so the hash bytes span all byte
  // values, including zero.
  for (char& c : pieces) c = static_cast<char>(rng());
  info.dict_set("pieces", BencValue::make_string(std::move(pieces)));
  BencValue& files = info.dict_set("files", BencValue::make_list());
  for (int i = 0; i < 400; ++i) {
    BencValue& f = files.list_append(BencValue::make_dict());
    // Lengths step by 1,234 bytes per file: i = 0 gives 40,000,000 and i = 399 gives 40,492,366.
    f.dict_set("length", BencValue::make_int(int64_t{40000000} + i * 1234));
    BencValue& path = f.dict_set("path", BencValue::make_list());
    // Integer division groups the 400 files into folders of 40: i = 0 to 39 go to "disc 0", and i
    // = 399 goes to "disc 9".
    path.list_append(BencValue::make_string("disc " + std::to_string(i / 40)));
    path.list_append(BencValue::make_string("track " + std::to_string(i) + ".flac"));
  }
  return BencWriter::encode(root);
}

// A resume file: 500 torrents of about 15 keys each.
std::string make_resume() {
  // This uses a different seed from make_metainfo, so the two inputs do not share random bytes.
  std::mt19937 rng(2);
  BencValue root = BencValue::make_dict();
  for (int t = 0; t < 500; ++t) {
    std::string hash(20, '\0');
    for (char& c : hash) c = static_cast<char>(rng());
    // Each key is 20 random bytes, so this dictionary has binary keys rather than text keys.
    BencValue& e = root.dict_set(hash, BencValue::make_dict());
    e.dict_set("added_on", BencValue::make_int(1700000000 + t));
    e.dict_set("completed_on", BencValue::make_int(1700003600 + t));
    // t is below 500 and so fits under bit 33, making the OR equal to addition: t = 5 gives
    // 8,589,934,597, a value wider than 32 bits.
    e.dict_set("downloaded", BencValue::make_int(int64_t{1} << 33 | t));
    e.dict_set("uploaded", BencValue::make_int(int64_t{1} << 34 | t));
    e.dict_set("path", BencValue::make_string("/home/user/Downloads/torrent number " + std::to_string(t)));
    e.dict_set("caption", BencValue::make_string("Torrent " + std::to_string(t)));
    e.dict_set("label", BencValue::make_string("linux"));
    e.dict_set("order", BencValue::make_int(t));
    e.dict_set("started", BencValue::make_int(2));
    e.dict_set("seedtime", BencValue::make_int(86400 + t));
    e.dict_set("upspeed", BencValue::make_int(0));
    // This is the only negative integer in either input, so the minus-sign path of the parser and
    // writer is exercised here.
    e.dict_set("downspeed", BencValue::make_int(-1));
    std::string have(512, '\0');
    for (char& c : have) c = static_cast<char>(rng());
    e.dict_set("have", BencValue::make_string(std::move(have)));
    BencValue& prio = e.dict_set("prio", BencValue::make_list());
    for (int i = 0; i < 8; ++i) prio.list_append(BencValue::make_int(8));
    BencValue& trackers = e.dict_set("trackers", BencValue::make_list());
    trackers.list_append(BencValue::make_string("http://tracker.example.org:6969/announce"));
  }
  return BencWriter::encode(root);
}

void parse_bench(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    // The whole document is parsed on every iteration, and the result is checked so that a broken
    // input is reported instead of timed.
    auto v = BencValue::parse_whole(input);
    if (!v) state.SkipWithError("parse failed");
    // This keeps the compiler from discarding the parse result, which is otherwise unused.
    benchmark::DoNotOptimize(v);
  }
  // Multiplying the iteration count by the input length lets the framework report throughput in
  // bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.counters["input_bytes"] = static_cast<double>(input.size());
}

void encode_bench(benchmark::State& state, const std::string& input) {
  // The input is parsed once, outside the timed loop, so only encoding is measured.
  const auto v = BencValue::parse_whole(input);
  if (!v) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    std::string out = BencWriter::encode(*v);
    benchmark::DoNotOptimize(out);
  }
  // Throughput is counted against the input length, not the length of the encoded output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

// The function-local static builds the input once, on first use, so generating it is never timed
// and the parse and encode benchmarks share it.
const std::string& metainfo() {
  static const std::string s = make_metainfo();
  return s;
}
const std::string& resume() {
  static const std::string s = make_resume();
  return s;
}

void BM_ParseMetainfo(benchmark::State& state) { parse_bench(state, metainfo()); }
void BM_EncodeMetainfo(benchmark::State& state) { encode_bench(state, metainfo()); }
void BM_ParseResume(benchmark::State& state) { parse_bench(state, resume()); }
void BM_EncodeResume(benchmark::State& state) { encode_bench(state, resume()); }

// Info span lookup rides along with parsing metainfo; measure it too.
void BM_ParseMetainfoWithInfoSpan(benchmark::State& state) {
  const std::string& input = metainfo();
  for (auto _ : state) {
    vx::InfoSpan span;
    // A new span is passed on each iteration, and it must report found() for the iteration to
    // count as a success.
    auto v = BencValue::parse_whole(input, &span);
    if (!v || !span.found()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

// Each registration reports its time per iteration in microseconds.
BENCHMARK(BM_ParseMetainfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseMetainfoWithInfoSpan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeMetainfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseResume)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeResume)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
