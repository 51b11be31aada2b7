#pragma once
// "Torrent Properties" for one torrent: its trackers as text (tiers set
// apart by an empty line), its own upload and download limits and upload
// slots, a seeding goal of its own, super-seeding and DHT. Opening reads
// the torrent under the engine lock; OK checks every number first and then
// writes everything in one hold of the lock, as long as the torrent is
// still listed. The tracker text is rebuilt into tiers only when it
// changed (ui/tracker_text.h). Window thread only.
#include <QDialog>
#include <optional>
#include <string>

#include "base/sha1.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace vx::ui {

class EngineAccess;

class PropertiesDialog : public QDialog {
 public:
  PropertiesDialog(EngineAccess& engine, const Sha1Digest& id, QWidget* parent = nullptr);

  QPlainTextEdit* trackers() { return trackers_; }
  QLineEdit* upload_limit() { return upload_; }
  QLineEdit* download_limit() { return download_; }
  QLineEdit* upload_slots() { return slots_; }
  QCheckBox* override_goal() { return override_; }
  QLineEdit* ratio() { return ratio_; }
  QComboBox* seed_time() { return seed_time_; }
  QCheckBox* super_seeding() { return super_; }
  QCheckBox* dht() { return dht_; }

  // The OK button: false (and a message naming the field) when a number is
  // refused; nothing is changed then.
  bool store();

 private:
  void follow_override();

  EngineAccess& engine_;
  Sha1Digest id_;
  Sha1Digest shown_trackers_{};
  QPlainTextEdit* trackers_ = nullptr;
  QLineEdit* upload_ = nullptr;
  QLineEdit* download_ = nullptr;
  QLineEdit* slots_ = nullptr;
  QCheckBox* override_ = nullptr;
  QLineEdit* ratio_ = nullptr;
  QComboBox* seed_time_ = nullptr;
  QLabel* ratio_label_ = nullptr;
  QLabel* time_label_ = nullptr;
  QCheckBox* super_ = nullptr;
  QCheckBox* dht_ = nullptr;
};

}  // namespace vx::ui
