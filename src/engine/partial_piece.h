#pragma once
// A piece being downloaded block by block.
#include <cstdint>
#include <vector>

namespace vx {

struct PeerEntry;

// Block state bits.
inline constexpr uint8_t kBlockRequested = 0x01;
inline constexpr uint8_t kBlockRequestedTwice = 0x02;  // end game: asked of more than one peer
inline constexpr uint8_t kBlockInPass = 0x04;          // asked in the current end-game pass
inline constexpr uint8_t kBlockReceived = 0x08;
// Arrived, its write not yet finished (our own bit: a second copy of the
// block is refused meanwhile).
inline constexpr uint8_t kBlockWriting = 0x10;

// The sender of blocks restored from resume data: tells them from blocks a
// peer delivered and refers to no peer. Never dereferenced.
PeerEntry* restored_block_sender();

struct PartialPiece {
  uint32_t piece = 0;
  uint32_t blocks = 0;         // ceil(piece size / block size)
  uint32_t not_requested = 0;  // blocks nobody has been asked for
  uint32_t not_received = 0;
  std::vector<uint8_t> block_states;
  // Who delivered each block (each counted in the entry's references),
  // restored_block_sender(), or null.
  std::vector<PeerEntry*> senders;
};

}  // namespace vx
