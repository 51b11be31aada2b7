/*
 * Holds the column tables, the piece arithmetic for files, and the cell texts and sort comparators
 * for the file, partial-piece and tracked-torrent lists. A file's piece span is the range of
 * pieces its bytes touch, and its completed bytes are the had pieces' overlap with it. Comparators
 * break ties by index and apply descending order last.
 */
#include "ui/file_rows.h"

#include <algorithm>

#include "base/format.h"
#include "base/units_text.h"

namespace vx::ui {

namespace {

constexpr ColumnInfo kFileColumns[kFileColumnCount] = {
    {u"Name", 300, 0},          {u"Size", 60, 0},      {u"Done", 60, 0},
    {u"%", 60, 0},              {u"First piece", 65, kColumnHiddenByDefault},
    {u"# pieces", 65, 0},       {u"Pieces", 120, 0},   {u"Priority", 60, 0},
    {u"Mode", 40, kColumnHiddenByDefault},
};

constexpr ColumnInfo kPieceColumns[kPieceColumnCount] = {
    {u"#", 40, 0},       {u"Size", 60, 0},      {u"# of Blocks", 75, 0},
    {u"Blocks", 200, 0}, {u"Completed", 80, 0}, {u"Availability", 80, 0},
};

constexpr ColumnInfo kTrackedColumns[kTrackedColumnCount] = {
    {u"Name", 240, 0},      {u"Status", 60, 0},  {u"Seeds", 60, 0},     {u"Peers", 60, 0},
    {u"Announces", 70, 0},  {u"Scrapes", 60, kColumnHiddenByDefault},   {u"Completed", 70, 0},
};

// Three-way comparison that uses only operator<.
template <class T>
int order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::span<const ColumnInfo> file_columns() { return kFileColumns; }
std::span<const ColumnInfo> piece_columns() { return kPieceColumns; }
std::span<const ColumnInfo> tracked_columns() { return kTrackedColumns; }

// Example: offset 1000, size 3000, piece 1024 gives first 0 and end ceil(4000/1024)=4, so the span
// is pieces 0..3. A zero piece length gives an empty span.
std::pair<uint32_t, uint32_t> file_piece_span(uint64_t offset, uint64_t size, uint32_t piece_length) {
  if (piece_length == 0) return {0, 0};
  const uint64_t first = offset / piece_length;
  const uint64_t end = (offset + size + piece_length - 1) / piece_length;
  return {uint32_t(first), uint32_t(end > first ? end - first : 0)};
}

uint64_t file_completed_bytes(uint64_t offset, uint64_t size, uint32_t piece_length,
                              const std::vector<uint8_t>& states) {
  if (size == 0 || piece_length == 0) return 0;
  const auto [first, count] = file_piece_span(offset, size, piece_length);
  const uint64_t end = offset + size;
  uint64_t done = 0;
  for (uint32_t i = first; i < first + count && i < states.size(); ++i) {
    if (states[i] != kPieceHad) continue;
    const uint64_t start = uint64_t(i) * piece_length;
    // Adds the overlap of piece i with the file. With offset 1000, size 3000 and piece 1024, piece
    // 0 adds 1024-1000=24 and piece 3 adds 4000-3072=928.
    done += std::min(end, start + piece_length) - std::max(offset, start);
  }
  return done;
}

// Had pieces take the had colour. A skipped file (priority 0) or a missing piece takes the wanted
// colour, and everything else takes the in-progress colour.
uint32_t file_bar_colour(uint8_t state, int priority) {
  if (state == kPieceHad) return kBarHad;
  if (priority == 0 || state == kPieceMissing) return kBarWanted;
  return kBarInProgress;
}

// Values other than 0, 1 and 3 show as "normal".
std::u16string priority_text(int priority) {
  switch (priority) {
    case 0: return u"skip";
    case 1: return u"low";
    case 3: return u"high";
    default: return u"normal";
  }
}

std::u16string file_cell_text(const FileRow& r, int column) {
  switch (column) {
    case kFileColName: return r.name;
    case kFileColSize: return format_size(false, r.size);
    case kFileColDone: return format_size(false, r.completed);
    case kFileColPercent: return wformat(u"%:.1d %%", r.progress);
    case kFileColFirstPiece: return wformat(u"%d", r.first_piece);
    case kFileColPieceCount: return wformat(u"%d", r.piece_count);
    case kFileColPriority: return priority_text(r.priority);
    case kFileColMode: return r.mode == 1 ? u"read" : (r.mode == 2 ? u"write" : u"");
    default: return u"";
  }
}

// Name sorts ascending. Numeric columns are negated so larger values come first before the
// descending flip. Ties fall back to file index, so the order is stable.
int compare_files(const FileRow& a, const FileRow& b, int column, bool descending) {
  int c = 0;
  switch (column) {
    case kFileColName: c = a.name < b.name ? -1 : (a.name == b.name ? 0 : 1); break;
    case kFileColSize: c = -order(a.size, b.size); break;
    case kFileColDone: c = -order(a.completed, b.completed); break;
    case kFileColPercent: c = -order(a.progress, b.progress); break;
    case kFileColFirstPiece: c = -order(a.first_piece, b.first_piece); break;
    case kFileColPieceCount: c = -order(a.piece_count, b.piece_count); break;
    case kFileColPriority: c = -order(a.priority, b.priority); break;
    case kFileColMode: c = -order(a.mode, b.mode); break;
    default: break;
  }
  if (c == 0) c = order(a.index, b.index);
  return descending ? -c : c;
}

// Bit 0x08 takes precedence over 0x10. Without either, a state lacking bit 0x01 gets no colour,
// and bit 0x02 picks the requested-twice colour.
uint32_t block_colour(uint8_t state) {
  if (state & 0x08) return kBlockColourWritten;
  if (state & 0x10) return kBlockColourReceived;
  if (!(state & 0x01)) return kBlockColourNone;
  return (state & 0x02) ? kBlockColourRequestedTwice : kBlockColourRequested;
}

std::u16string piece_cell_text(const PieceRow& r, int column) {
  switch (column) {
    case kPieceColIndex: return wformat(u"%d", r.index);
    case kPieceColSize: return format_size(true, r.size);
    case kPieceColBlocks: return wformat(u"%d", r.blocks);
    case kPieceColCompleted: return wformat(u"%d", r.written);
    case kPieceColAvailability: return wformat(u"%d", r.availability);
    default: return u"";
  }
}

// Unlike files, piece columns sort ascending. The index column falls to the default and sorts by
// index alone.
int compare_pieces(const PieceRow& a, const PieceRow& b, int column, bool descending) {
  int c = 0;
  switch (column) {
    case kPieceColSize: c = order(a.size, b.size); break;
    case kPieceColBlocks: c = order(a.blocks, b.blocks); break;
    case kPieceColCompleted: c = order(a.written, b.written); break;
    case kPieceColAvailability: c = order(a.availability, b.availability); break;
    default: break;
  }
  if (c == 0) c = order(a.index, b.index);
  return descending ? -c : c;
}

std::u16string tracked_name(const Sha1Digest& h) {
  // Reads four bytes as one big-endian word; bytes 12 34 56 78 give 0x12345678. Only the first 16
  // bytes of the digest appear in the name.
  const auto word = [&](int i) {
    return (uint32_t(h.bytes[size_t(4 * i)]) << 24) | (uint32_t(h.bytes[size_t(4 * i + 1)]) << 16) |
           (uint32_t(h.bytes[size_t(4 * i + 2)]) << 8) | uint32_t(h.bytes[size_t(4 * i + 3)]);
  };
  return wformat(u"%.8X %.8X %.8X %.8X", word(0), word(1), word(2), word(3));
}

std::u16string tracked_cell_text(const TrackedRow& r, int column) {
  switch (column) {
    case kTrackedColName: return tracked_name(r.info_hash);
    case kTrackedColSeeds: return wformat(u"%d", r.seeds);
    case kTrackedColPeers: return wformat(u"%d", r.peers);
    case kTrackedColAnnounces: return wformat(u"%d", r.announces);
    case kTrackedColScrapes: return wformat(u"%d", r.scrapes);
    case kTrackedColCompleted: return wformat(u"%d", r.completed);
    default: return u"";
  }
}

}  // namespace vx::ui
