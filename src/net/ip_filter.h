#pragma once
// The IP filter: ranges of IPv4 addresses read from ipfilter.dat that are
// refused on incoming connections and never dialled.
//
// Each line holds a first address, spaces, tabs or dashes, and a last
// address; anything after that (a level, a description) is ignored. Lines
// that do not parse are skipped and counted. Ranges are sorted and merged
// where they overlap or touch, so every listed address is blocked and a
// look-up is one binary search.
//
// Threading: a plain value. The engine owns one and uses it under the
// engine lock (the listener, connection attempts and the settings apply).
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

struct IpRange {
  uint32_t first = 0;  // host order, inclusive
  uint32_t last = 0;
  bool operator==(const IpRange&) const = default;
};

// What one parse of a file's contents found.
struct IpFilterParse {
  std::vector<IpRange> ranges;  // sorted and merged
  size_t entries = 0;           // lines that gave a range
  size_t skipped = 0;           // non-empty lines that did not (comments too)
};

IpFilterParse parse_ip_filter(std::string_view text);
// Sorts by first address and merges ranges that overlap or touch; a range
// given backwards (last below first) is taken with its ends swapped.
std::vector<IpRange> merge_ip_ranges(std::vector<IpRange> ranges);

class IpFilter {
 public:
  enum class LoadResult {
    loaded,     // read and replaced the ranges
    unchanged,  // same file as last time: nothing done
    cleared,    // the file is gone: the ranges loaded before were dropped
    missing,    // no file and nothing loaded
  };

  // (Re)reads the file unless its modification time and size are those of
  // the file loaded last.
  LoadResult load(std::u16string_view path);
  void clear();

  bool blocks(uint32_t address) const;

  bool empty() const { return ranges_.empty(); }
  const std::vector<IpRange>& ranges() const { return ranges_; }
  size_t entries() const { return entries_; }
  size_t skipped() const { return skipped_; }

  // Replaces the ranges directly (tests, and callers that parse elsewhere).
  void set_ranges(std::vector<IpRange> ranges);

 private:
  std::vector<IpRange> ranges_;
  size_t entries_ = 0;
  size_t skipped_ = 0;
  bool loaded_ = false;
  int64_t file_time_ = 0;
  uint64_t file_size_ = 0;
};

}  // namespace vx
