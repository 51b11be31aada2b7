#pragma once
// One row of the Peers pane: a connection of the shown torrent with its
// handshake completed, copied under the engine lock at a refresh, and what
// the pane derives from it without the engine: the nineteen columns' texts,
// the flag letters and the sort orders. Pure values; any thread.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/sha1.h"
#include "ui/column_state.h"

namespace vx::ui {

enum PeerColumn : int {
  kPeerColIp = 0,
  kPeerColPort,
  kPeerColClient,
  kPeerColFlags,
  kPeerColPercent,
  kPeerColRelevance,
  kPeerColDownSpeed,
  kPeerColUpSpeed,
  kPeerColReqs,
  kPeerColWaited,
  kPeerColUploaded,
  kPeerColDownloaded,
  kPeerColHasherr,
  kPeerColPeerDl,
  kPeerColMaxUp,
  kPeerColMaxDown,
  kPeerColQueued,
  kPeerColInactive,
  kPeerColDebug,
  kPeerColumnCount
};

std::span<const ColumnInfo> peer_columns();

// Flag bits.
inline constexpr uint8_t kPeerWeChoke = 0x01;
inline constexpr uint8_t kPeerWeInterested = 0x02;
inline constexpr uint8_t kPeerChokesUs = 0x04;
inline constexpr uint8_t kPeerInterested = 0x08;
inline constexpr uint8_t kPeerOptimistic = 0x10;
inline constexpr uint8_t kPeerSnubbed = 0x20;
inline constexpr uint8_t kPeerIncoming = 0x40;
inline constexpr uint8_t kPeerFromDht = 0x80;

inline constexpr uint16_t kNoPeerPort = 0xFFFF;

struct PeerRow {
  uint32_t address = 0;  // host order; the row's identity
  std::u16string host;   // resolved name, when resolving is on and it is known
  std::u16string client; // display-safe
  uint16_t port = kNoPeerPort;
  int flag = -1;  // country flag index, -1 none
  uint8_t flags = 0;
  uint32_t have_permille = 0;
  int32_t relevance = -1;  // -1: not computed
  uint32_t download_rate = 0;
  uint32_t upload_rate = 0;
  uint32_t our_requests = 0;
  uint32_t peer_requests = 0;
  int64_t waited = -1;  // seconds since the oldest unanswered request; -1 none
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint32_t hash_failures = 0;
  uint32_t peer_download_rate = 0;
  uint32_t max_up = 0;
  uint32_t max_down = 0;
  uint32_t send_queued = 0;
  uint32_t inactive = 0;  // seconds
  std::array<uint32_t, 3> debug{};
};

// "Ud I" and the like.
std::u16string peer_flags_text(uint8_t flags);
std::u16string peer_cell_text(const PeerRow& row, int column);
// Negative, 0 or positive; `descending` reverses the result.
int compare_peers(const PeerRow& a, const PeerRow& b, int column, bool descending = false);

}  // namespace vx::ui
