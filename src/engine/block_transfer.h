#pragma once
// Moving blocks over a peer connection: the request pipeline sized by the
// peer's rate, arriving pieces matched against it, snubbing, uploads read
// from disk a little ahead of the upload rate and sent without copying,
// cancels, super-seeding offers, rate weights and the per-second tick. The
// operations themselves are PeerConnection members (peer_connection.h); this
// header holds their rules as plain functions and the hooks they use.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vx {

class PeerConnection;
struct DiskJob;
struct EngineServices;

// Requests we keep outstanding: 2 to 250, 1 while the peer is snubbed.
inline constexpr uint32_t kMinRequestTarget = 2;
inline constexpr uint32_t kMaxRequestTarget = 250;
// Seconds with a measured rate after which the pipeline's slow start ends.
inline constexpr uint8_t kSlowStartSeconds = 3;
// Upload data read ahead of the send chain.
inline constexpr int64_t kMinReadAhead = 16384;
inline constexpr int64_t kMaxReadAhead = 3276800;
inline constexpr int64_t kMinReadAheadRate = 1024;
// Received bytes a torrent may have waiting for the disk before its
// connections stop asking for blocks.
inline constexpr uint64_t kMaxBytesWriting = 32u << 20;
// Bytes of writes the disk thread may own, for all torrents together,
// before every connection stops asking for blocks: above the largest
// automatic write-back threshold (20 MiB), so that the next batch gathers
// while one is written and a disk that keeps up never sees the mark, yet
// a disk slower than the network holds at most this much (plus what the
// requests already out bring) instead of ever larger batches.
inline constexpr uint64_t kMaxPendingWriteBytes = 32u << 20;
// Seconds of waiting for requested blocks before a peer counts as snubbed,
// and the window in which a block still lifts the snub.
inline constexpr int64_t kSnubSeconds = 60;
inline constexpr int64_t kUnsnubSeconds = 45;
// Super-seeding: a connection without an offer asks for one with this
// chance in 256 each second.
inline constexpr uint32_t kSuperSeedOfferChance = 64;
// Upload weight steps by the peer's download rate to us (bytes per second).
inline constexpr uint32_t kWeightRateSteps[3] = {12500, 25000, 50000};

// Whether the engine's disk thread owns kMaxPendingWriteBytes or more of
// writes; false without a disk thread.
bool disk_writes_behind(const EngineServices& engine);

// (download average × factor) / block size within 2..250; 1 when snubbed.
uint8_t request_queue_target(uint32_t download_average, uint32_t factor, uint32_t block_size, bool snubbed);

// Bytes of upload data to have read ahead: max(factor × upload average, 1024)
// less what the send chain holds, then kept within 16 KiB..3.2 MB; 0 when
// the send chain already holds enough.
int64_t read_ahead_budget(uint32_t upload_average, uint32_t factor, size_t send_queued);

struct TransferWeights {
  uint8_t download = 1;
  uint8_t upload = 1;
};
// Base 3 when interested, else 1, times 1, 3 or 9 for low, normal and high
// bandwidth priority; the upload weight rises up to 4× with the peer's rate.
TransferWeights transfer_weights(bool interested, uint8_t bandwidth_priority, uint32_t download_average);

// Submits disk reads for queued upload requests as far as the budget goes.
void run_read_ahead(PeerConnection& c);

// A read for an upload finished (network thread): queues the block for
// sending, or drops the request on a disk error.
void complete_upload_read(PeerConnection& c, DiskJob& job);

// Points the engine's connection hooks for picking and giving back requests
// at the picker. Once per engine (after install_peer_torrent_hooks).
void install_block_transfer_hooks(EngineServices& engine);

}  // namespace vx
