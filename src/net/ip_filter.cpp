/*
 * Turns ipfilter text into a sorted list of disjoint IPv4 ranges and answers look-ups against it.
 * parse_ip_filter splits the text into lines, parse_line and parse_run read each line's two dotted
 * addresses, and merge_ip_ranges sorts and joins the results. IpFilter::load runs a file through
 * that path and keeps the file's time and size so an unchanged file is not read again; blocks
 * relies on the list staying sorted and non-overlapping.
 */
#include "net/ip_filter.h"

#include <algorithm>

#include "platform/file.h"

namespace vx {

namespace {

bool is_address_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// A run of digits and dots as a dotted IPv4 address (each part 0 to 255).
bool parse_run(std::string_view run, uint32_t& out) {
  uint32_t result = 0;
  int parts = 0;
  size_t pos = 0;
  while (parts < 4) {
    size_t start = pos;
    uint32_t value = 0;
    while (pos < run.size() && run[pos] != '.') {
      value = value * 10 + static_cast<uint32_t>(run[pos] - '0');
      if (value > 255 || pos - start >= 3) return false;
      ++pos;
    }
    if (pos == start) return false;
    result = (result << 8) | value;
    ++parts;
    if (parts < 4) {
      if (pos >= run.size()) return false;
      ++pos;  // the dot
    }
  }
  if (pos != run.size()) return false;
  out = result;
  return true;
}

// One line: first address, separators, last address, anything.
bool parse_line(std::string_view line, IpRange& out) {
  size_t pos = 0;
  while (pos < line.size() && is_address_char(line[pos])) ++pos;
  // A line that does not start with an address, or ends right after its first one, gives no range.
  if (pos == line.size() || pos == 0) return false;
  if (!parse_run(line.substr(0, pos), out.first)) return false;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '-')) ++pos;
  size_t start = pos;
  while (pos < line.size() && is_address_char(line[pos])) ++pos;
  return parse_run(line.substr(start, pos - start), out.last);
}

}  // namespace

std::vector<IpRange> merge_ip_ranges(std::vector<IpRange> ranges) {
  for (IpRange& r : ranges)
    if (r.last < r.first) std::swap(r.first, r.last);
  std::sort(ranges.begin(), ranges.end(), [](const IpRange& a, const IpRange& b) {
    return a.first != b.first ? a.first < b.first : a.last < b.last;
  });
  std::vector<IpRange> merged;
  merged.reserve(ranges.size());
  for (const IpRange& r : ranges) {
    if (!merged.empty()) {
      IpRange& top = merged.back();
      // Touching counts too: 1.0.0.0-1.0.0.9 and 1.0.0.10-... are one range.
      if (top.last == UINT32_MAX || r.first <= top.last + 1) {
        top.last = std::max(top.last, r.last);
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

IpFilterParse parse_ip_filter(std::string_view text) {
  IpFilterParse result;
  std::vector<IpRange> ranges;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Handles CRLF files; a blank line counts neither as an entry nor as skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    IpRange range;
    if (parse_line(line, range)) {
      ranges.push_back(range);
      ++result.entries;
    } else if (!line.empty()) {
      ++result.skipped;
    }
  }
  result.ranges = merge_ip_ranges(std::move(ranges));
  return result;
}

IpFilter::LoadResult IpFilter::load(std::u16string_view path) {
  os::PathInfo info;
  if (os::path_info(path, info) != 0 || info.folder) {
    if (!loaded_) return LoadResult::missing;
    clear();
    return LoadResult::cleared;
  }
  if (loaded_ && info.modified == file_time_ && info.size == file_size_) return LoadResult::unchanged;
  auto text = os::read_whole_file(path);
  // A file that cannot be read is treated like an absent one.
  if (!text) {
    if (!loaded_) return LoadResult::missing;
    clear();
    return LoadResult::cleared;
  }
  IpFilterParse parsed = parse_ip_filter(*text);
  ranges_ = std::move(parsed.ranges);
  entries_ = parsed.entries;
  skipped_ = parsed.skipped;
  loaded_ = true;
  file_time_ = info.modified;
  file_size_ = info.size;
  return LoadResult::loaded;
}

void IpFilter::clear() {
  ranges_.clear();
  entries_ = 0;
  skipped_ = 0;
  loaded_ = false;
  file_time_ = 0;
  file_size_ = 0;
}

void IpFilter::set_ranges(std::vector<IpRange> ranges) {
  // Counts entries before merging, so entries_ can exceed the number of ranges; skipped_, loaded_
  // and the file stamp are left as they were.
  entries_ = ranges.size();
  ranges_ = merge_ip_ranges(std::move(ranges));
}

bool IpFilter::blocks(uint32_t address) const {
  // The last range that starts at or below the address; merged ranges do
  // not overlap, so it is the only candidate.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint32_t a, const IpRange& r) { return a < r.first; });
  // With ranges 10-20 and 30-40, address 25 finds 30-40, steps back to 10-20 and is not blocked;
  // an address below 10 finds the first range and returns here.
  if (it == ranges_.begin()) return false;
  return std::prev(it)->last >= address;
}

}  // namespace vx
