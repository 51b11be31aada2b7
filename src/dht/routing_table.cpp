/*
 * Keeps buckets sorted by lower bound that together cover the whole id space; only a full bucket
 * holding the own id splits, so buckets grow finer near it. add_contact and contact_failed move
 * contacts between each bucket's main and replacement lists and keep count_ as the total of both.
 * closest_contacts and random_id_in read the buckets for lookups and refreshes.
 */
#include "dht/routing_table.h"

#include <algorithm>

namespace vx {

bool DhtBucket::covers(const DhtId& id) const {
  for (int w = 0; w < 5; ++w) {
    // Example: free_bits = 150 gives word 0 a mask of its top 10 bits and words 1 to 4 a mask of
    // 0; free_bits = 160 masks everything, so the first bucket covers any id.
    const int low_bit = (4 - w) * 32;  // bit number of the word's lowest bit
    uint32_t mask;
    if (free_bits <= low_bit)
      mask = 0xFFFFFFFFu;
    else if (free_bits >= low_bit + 32)
      mask = 0;
    else
      mask = ~((1u << (free_bits - low_bit)) - 1u);
    if ((id[w] & mask) != (lower[w] & mask)) return false;
  }
  return true;
}

DhtRoutingTable::DhtRoutingTable(const DhtId& own, int64_t now) { reset(own, now); }

void DhtRoutingTable::reset(const DhtId& own, int64_t now) {
  own_ = own;
  buckets_.clear();
  DhtBucket first;
  first.last_changed = now;
  buckets_.push_back(std::move(first));
  count_ = 0;
  refresh_cursor = -1;
}

size_t DhtRoutingTable::bucket_index(const DhtId& id) const {
  // The last bucket whose lower bound is not above the id.
  auto it = std::upper_bound(buckets_.begin(), buckets_.end(), id,
                             [](const DhtId& v, const DhtBucket& b) { return v < b.lower; });
  // Arrays compare word by word, which matches numeric order because word 0 is most significant.
  return it == buckets_.begin() ? 0 : size_t(it - buckets_.begin()) - 1;
}

void DhtRoutingTable::split(size_t index, int64_t now) {
  DhtBucket& b = buckets_[index];
  // The highest free bit divides the bucket: the first split uses bit 159, giving lower bounds 0
  // and 0x80000000 in word 0.
  const int bit = b.free_bits - 1;
  DhtBucket upper;
  upper.lower = b.lower;
  dht_set_bit(upper.lower, bit, true);
  upper.free_bits = bit;
  upper.last_changed = now;
  b.free_bits = bit;
  auto move_upper = [&](std::vector<DhtContact>& from, std::vector<DhtContact>& to) {
    std::vector<DhtContact> keep;
    for (DhtContact& c : from) (dht_bit(c.id, bit) ? to : keep).push_back(c);
    from = std::move(keep);
  };
  move_upper(b.main, upper.main);
  move_upper(b.replacements, upper.replacements);
  buckets_.insert(buckets_.begin() + std::ptrdiff_t(index) + 1, std::move(upper));
  // Keeps the cursor on the same bucket now that those after the split moved up one place.
  if (refresh_cursor > int(index)) ++refresh_cursor;
}

const DhtContact* DhtRoutingTable::add_contact(const DhtContact& c, bool seen, int64_t now) {
  if (c.address == 0 || c.port == 0) return nullptr;
  if (c.id[4] == own_[4]) return nullptr;
  // After a split, the contact may belong to either half, so the search starts over.
  for (;;) {
    const size_t index = bucket_index(c.id);
    DhtBucket& b = buckets_[index];
    for (size_t i = 0; i < b.main.size(); ++i) {
      if (!b.main[i].same(c)) continue;
      DhtContact found = b.main[i];
      b.main.erase(b.main.begin() + std::ptrdiff_t(i));
      if (seen) {
        found.fail_count = 0;
        found.seen = true;
      }
      b.main.push_back(found);
      return &b.main.back();
    }
    // A full bucket that cannot split sends the newcomer to the replacements.
    if (b.main.size() >= kDhtBucketSize && b.covers(own_) && b.free_bits > 0) {
      split(index, now);
      continue;
    }
    // Scanning the replacement list trims it to its newest eight.
    if (b.replacements.size() > kDhtBucketSize) {
      count_ -= b.replacements.size() - kDhtBucketSize;
      b.replacements.resize(kDhtBucketSize);
    }
    for (size_t i = 0; i < b.replacements.size(); ++i) {
      if (!b.replacements[i].same(c)) continue;
      DhtContact found = b.replacements[i];
      b.replacements.erase(b.replacements.begin() + std::ptrdiff_t(i));
      if (seen) {
        found.fail_count = 0;
        found.seen = true;
      }
      b.replacements.insert(b.replacements.begin(), found);
      return &b.replacements.front();
    }
    DhtContact fresh = c;
    fresh.fail_count = 0;
    fresh.seen = seen;
    // A new contact is counted whether it lands in main or in the replacements; last_changed moves
    // only with the main list.
    ++count_;
    if (b.main.size() < kDhtBucketSize) {
      b.main.push_back(fresh);
      b.last_changed = now;
      return &b.main.back();
    }
    b.replacements.insert(b.replacements.begin(), fresh);
    return &b.replacements.front();
  }
}

void DhtRoutingTable::contact_failed(const DhtContact& c, int64_t now) {
  DhtBucket& b = buckets_[bucket_index(c.id)];
  for (size_t i = 0; i < b.main.size(); ++i) {
    DhtContact& m = b.main[i];
    if (!m.same(c)) continue;
    if (m.fail_count < 255) ++m.fail_count;
    // A seen contact stays good until its second failure.
    if (m.good()) return;
    // The newest replacement takes the failed contact's place at the end of the main list.
    if (!b.replacements.empty()) {
      b.main.erase(b.main.begin() + std::ptrdiff_t(i));
      b.main.push_back(b.replacements.front());
      b.replacements.erase(b.replacements.begin());
      b.last_changed = now;
      --count_;
      return;
    }
    // With no replacement, an unseen contact goes at its first failure and a seen one only at its
    // fifth.
    if (m.fail_count >= (m.seen ? 5 : 1)) {
      b.main.erase(b.main.begin() + std::ptrdiff_t(i));
      --count_;
    }
    return;
  }
  for (size_t i = 0; i < b.replacements.size(); ++i) {
    DhtContact& r = b.replacements[i];
    if (!r.same(c)) continue;
    if (r.fail_count < 255) ++r.fail_count;
    if (!r.good()) {
      b.replacements.erase(b.replacements.begin() + std::ptrdiff_t(i));
      --count_;
    }
    return;
  }
}

std::vector<DhtContact> DhtRoutingTable::closest_contacts(const DhtId& target, size_t max, int slack) const {
  std::vector<DhtContact> got;
  auto gather = [&](const DhtBucket& b) {
    for (const DhtContact& c : b.main) {
      if (got.size() >= kDhtMaxGathered) return;
      if (c.good()) {
        got.push_back(c);
      } else if (slack > 0) {
        --slack;
        got.push_back(c);
      }
    }
  };
  const size_t start = bucket_index(target);
  gather(buckets_[start]);
  size_t up = start + 1;
  size_t down = start;  // the next bucket below is down - 1
  // Only main lists are read, bucket by bucket above and below the target's, until `max` or 30
  // contacts are gathered.
  while (got.size() < max && got.size() < kDhtMaxGathered && (up < buckets_.size() || down > 0)) {
    if (up < buckets_.size()) gather(buckets_[up++]);
    if (got.size() >= max) break;
    if (down > 0) gather(buckets_[--down]);
  }
  std::stable_sort(got.begin(), got.end(),
                   [&](const DhtContact& a, const DhtContact& b) { return dht_nearer(a.id, b.id, target); });
  // A whole bucket is gathered at once, so the list can exceed `max` before this cut.
  if (got.size() > max) got.resize(max);
  return got;
}

DhtId DhtRoutingTable::random_id_in(size_t index, const std::function<uint32_t()>& random) const {
  const DhtBucket& b = buckets_[index];
  DhtId id = b.lower;
  int left = b.free_bits;
  // Free bits fill from word 4 upward: with free_bits = 150, words 4 to 1 are random and word 0
  // keeps its top 10 bits.
  for (int w = 4; w >= 0 && left > 0; --w) {
    const uint32_t r = random();
    if (left >= 32) {
      id[w] = r;
      left -= 32;
    } else {
      const uint32_t mask = (1u << left) - 1u;
      id[w] = (id[w] & ~mask) | (r & mask);
      left = 0;
    }
  }
  return id;
}

}  // namespace vx
