#include "storage/torrent_storage.h"

#include "platform/error_codes.h"

// Placeholder bodies so the library links while the layout is written.
namespace vx {

TorrentStorage::TorrentStorage() = default;
TorrentStorage::~TorrentStorage() = default;

void TorrentStorage::add_file(std::u16string path, uint64_t size) {
  TorrentFile file;
  file.offset = total_size_;
  file.size = size;
  file.path = std::move(path);
  files_.push_back(std::move(file));
  total_size_ += size;
}
void TorrentStorage::set_multi_file_name(std::u16string_view name) {
  name_ = std::u16string(name);
  multi_file_ = true;
}
void TorrentStorage::set_single_file_name() {
  if (!files_.empty()) name_ = files_[0].path;
  multi_file_ = false;
}
void TorrentStorage::choose_save_path(std::u16string_view folder) { set_base_path_locked(std::u16string(folder)); }
void TorrentStorage::set_base_path(std::u16string_view path) { set_base_path_locked(std::u16string(path)); }
std::u16string TorrentStorage::on_disk_name() const { return name_; }
std::u16string TorrentStorage::base_path() const {
  std::lock_guard lock(base_path_mutex_);
  return base_path_;
}
std::u16string TorrentStorage::file_path(size_t) const { return {}; }
std::u16string TorrentStorage::part_file_path() const { return {}; }
uint32_t TorrentStorage::piece_size(uint32_t) const { return piece_length; }
int TorrentStorage::io(IoKind, void*, uint64_t, uint32_t) { return err::access_denied; }
int TorrentStorage::check_piece(uint32_t, Sha1Context&) { return err::access_denied; }
void TorrentStorage::close_file(int) {}
int TorrentStorage::allocate_files() { return err::access_denied; }
int TorrentStorage::part_file_upkeep() { return err::access_denied; }
int TorrentStorage::move_to(std::u16string_view) { return err::access_denied; }
int TorrentStorage::delete_data() { return err::access_denied; }
bool TorrentStorage::looks_like_existing_data(std::u16string_view) const { return false; }
bool TorrentStorage::any_file_exists() const { return false; }
bool TorrentStorage::have_data_is_on_disk(std::span<const uint8_t>, uint32_t) const { return false; }
void TorrentStorage::close_completed_files(std::span<const uint8_t>, uint32_t) {}
bool TorrentStorage::create_empty_maps() { return false; }
bool TorrentStorage::load_slot_map(std::span<const uint16_t>) { return false; }
bool TorrentStorage::load_slot_map_bytes(std::string_view) { return false; }
std::string TorrentStorage::slot_map_bytes() const { return {}; }
bool TorrentStorage::has_slot_maps() const { return false; }
uint16_t TorrentStorage::slot_of_piece(uint32_t) const { return kNoSlot; }
uint16_t TorrentStorage::piece_in_slot(uint32_t) const { return kNoSlot; }
void TorrentStorage::drop_slot_maps() {}
SlotIdentity TorrentStorage::identify_slot(uint32_t, const Sha1Digest*, std::string_view) { return {}; }
int TorrentStorage::assign_slot(uint32_t) { return err::access_denied; }
void TorrentStorage::set_base_path_locked(std::u16string path) {
  std::lock_guard lock(base_path_mutex_);
  base_path_ = std::move(path);
}

}  // namespace vx
