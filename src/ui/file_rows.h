#pragma once
// The rows of the Files, Pieces and tracked-torrents panes, copied under the
// engine lock at a refresh, and what those panes derive from them without
// the engine: cell texts, sort orders, the colours of the per-file piece bar
// and of the per-piece block bar. Pure values; any thread.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "ui/column_state.h"

namespace vx::ui {

// ---- files ----

enum FileColumn : int {
  kFileColName = 0,
  kFileColSize,
  kFileColDone,
  kFileColPercent,
  kFileColFirstPiece,
  kFileColPieceCount,
  kFileColPieces,
  kFileColPriority,
  kFileColMode,
  kFileColumnCount
};

std::span<const ColumnInfo> file_columns();

// Colours (0xRRGGBB) of the bars.
inline constexpr uint32_t kBarHad = 0x6060FF;
inline constexpr uint32_t kBarWanted = 0xFFFFFF;
inline constexpr uint32_t kBarInProgress = 0x60FF60;

// A piece's state as the file bar sees it.
inline constexpr uint8_t kPieceMissing = 0;      // wanted, not started
inline constexpr uint8_t kPieceHad = 1;
inline constexpr uint8_t kPieceStarted = 2;      // being downloaded, or not wanted

struct FileRow {
  uint32_t index = 0;  // identity
  std::u16string name;  // display-safe
  uint32_t first_piece = 0;
  uint32_t piece_count = 0;
  uint64_t size = 0;
  uint64_t completed = 0;
  uint32_t progress = 0;  // thousandths
  int priority = 2;       // 0 skip .. 3 high
  int mode = 0;           // 0 closed, 1 read, 2 write
  std::vector<uint32_t> bar;  // one colour per piece of the file
};

// The bytes of a file that lie in had pieces.
uint64_t file_completed_bytes(uint64_t offset, uint64_t size, uint32_t piece_length,
                              const std::vector<uint8_t>& piece_states);
// First piece and piece count of a file (a file of size 0 covers none past its first).
std::pair<uint32_t, uint32_t> file_piece_span(uint64_t offset, uint64_t size, uint32_t piece_length);
uint32_t file_bar_colour(uint8_t piece_state, int priority);

std::u16string file_cell_text(const FileRow& row, int column);
int compare_files(const FileRow& a, const FileRow& b, int column, bool descending = false);
std::u16string priority_text(int priority);

// ---- pieces in progress ----

enum PieceColumn : int {
  kPieceColIndex = 0,
  kPieceColSize,
  kPieceColBlocks,
  kPieceColBlockBar,
  kPieceColCompleted,
  kPieceColAvailability,
  kPieceColumnCount
};

std::span<const ColumnInfo> piece_columns();

// Block colours.
inline constexpr uint32_t kBlockColourNone = 0xFFFFFF;
inline constexpr uint32_t kBlockColourWritten = 0x0000FF;
inline constexpr uint32_t kBlockColourReceived = 0x6060FF;
inline constexpr uint32_t kBlockColourRequestedTwice = 0xC0FFC0;
inline constexpr uint32_t kBlockColourRequested = 0xC0C0FF;

struct PieceRow {
  uint32_t index = 0;  // identity
  uint32_t size = 0;
  uint32_t blocks = 0;
  uint32_t written = 0;
  uint32_t availability = 0;
  std::vector<uint32_t> bar;  // one colour per block
};

// From the engine's block state bits: 0x01 requested, 0x02 requested from
// more than one peer, 0x08 received and written, 0x10 received, its write
// under way.
uint32_t block_colour(uint8_t state);
std::u16string piece_cell_text(const PieceRow& row, int column);
int compare_pieces(const PieceRow& a, const PieceRow& b, int column, bool descending = false);

// ---- the embedded tracker's torrents ----

enum TrackedColumn : int {
  kTrackedColName = 0,
  kTrackedColStatus,
  kTrackedColSeeds,
  kTrackedColPeers,
  kTrackedColAnnounces,
  kTrackedColScrapes,
  kTrackedColCompleted,
  kTrackedColumnCount
};

std::span<const ColumnInfo> tracked_columns();

struct TrackedRow {
  Sha1Digest info_hash{};
  uint32_t seeds = 0;
  uint32_t peers = 0;  // not seeds
  uint32_t announces = 0;
  uint32_t scrapes = 0;
  uint32_t completed = 0;
};

// "%.8X %.8X %.8X %.8X" of the hash's first 16 bytes.
std::u16string tracked_name(const Sha1Digest& info_hash);
std::u16string tracked_cell_text(const TrackedRow& row, int column);

}  // namespace vx::ui
