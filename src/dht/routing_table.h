#pragma once
// The DHT's routing table: contacts in buckets that split around the own id,
// the rules by which contacts enter, stay and leave, and the walk that finds
// the contacts nearest to a target.
//
// Threading: a plain value owned by the DHT node; used only on the thread
// that runs the node (the network thread, under the engine lock).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "dht/node_id.h"

namespace vx {

inline constexpr size_t kDhtBucketSize = 8;
inline constexpr size_t kDhtMaxGathered = 30;

struct DhtContact {
  DhtId id{};
  uint32_t address = 0;  // IPv4, host order
  uint16_t port = 0;
  uint8_t fail_count = 0;  // failed requests since it last sent anything
  bool seen = false;       // it has sent a query or a reply

  // Below 2 failures for a seen contact, below 1 for an unseen one.
  bool good() const { return fail_count < 1 + (seen ? 1 : 0); }
  bool same(const DhtContact& o) const { return address == o.address && port == o.port && id == o.id; }
};

struct DhtBucket {
  DhtId lower{};
  int free_bits = 160;  // the bucket covers every id sharing the top 160 - free_bits bits with `lower`
  std::vector<DhtContact> main;          // least recently heard from first, at most 8
  std::vector<DhtContact> replacements;  // newest first, trimmed to 8 when scanned
  int64_t last_changed = 0;

  bool covers(const DhtId& id) const;
};

class DhtRoutingTable {
 public:
  DhtRoutingTable(const DhtId& own, int64_t now);

  // A new own id and an empty table (before any contact is known).
  void reset(const DhtId& own, int64_t now);
  const DhtId& own_id() const { return own_; }

  // The insertion rule; returns the contact as stored, or null when it was
  // ignored (taken for the own node, or an unusable address or port).
  const DhtContact* add_contact(const DhtContact& c, bool seen, int64_t now);
  // The failure rule for a request to `c` that timed out or was unusable.
  void contact_failed(const DhtContact& c, int64_t now);
  // Up to `max` contacts ordered by distance to the target; a contact that
  // is not good is taken only while `slack` lasts.
  std::vector<DhtContact> closest_contacts(const DhtId& target, size_t max, int slack) const;

  size_t bucket_index(const DhtId& id) const;
  const std::vector<DhtBucket>& buckets() const { return buckets_; }
  DhtBucket& bucket(size_t index) { return buckets_[index]; }
  size_t contact_count() const { return count_; }
  // The bucket's lower bound with its free bits drawn at random.
  DhtId random_id_in(size_t index, const std::function<uint32_t()>& random) const;

  // The next bucket of the refresh pass, -1 when none runs; a split before
  // it moves it along.
  int refresh_cursor = -1;

 private:
  void split(size_t index, int64_t now);

  DhtId own_{};
  std::vector<DhtBucket> buckets_;
  size_t count_ = 0;
};

}  // namespace vx
