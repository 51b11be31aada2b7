#pragma once
// "Create new .torrent": a file or folder, trackers (tiers set apart by an
// empty line), a comment, a piece size, private and start seeding. The
// pieces are hashed on a disk thread of the dialog's own; a 100 ms timer on
// the window thread delivers its completions, moves the progress bar and,
// once every piece is hashed, offers the file to save. Cancel stops the
// run; nothing is written then. The result is byte for byte what
// `vellox --create` makes of the same input (same listing, piece length
// rule and encoder, src/app/torrent_maker.h). Window thread only.
#include <QDialog>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace vx {
class DiskThread;
class TorrentMaker;
}

namespace vx::ui {

class EngineAccess;

inline constexpr std::u16string_view kMakerNotFoundText =
    u"The file or directory '%s' cannot be found. Please enter a different filename. Note that you can't share "
    u"the root of a drive.";
inline constexpr std::u16string_view kMakerEmptyFieldText = u"Please enter the name of a file or directory.";
inline constexpr std::u16string_view kMakerNoTrackerText =
    u"Please enter a valid tracker URL. Do you want to continue without having any trackers?";
inline constexpr std::u16string_view kMakerZeroSizeText =
    u"The size of the selected data is 0 bytes. Please specify another file or directory.";
inline constexpr std::u16string_view kMakerHashErrorText = u"There was an error computing the hash.";
inline constexpr std::u16string_view kMakerSaveErrorText = u"Unable to save to '%s'.";

class MakerDialog : public QDialog {
 public:
  MakerDialog(EngineAccess& engine, QWidget* parent = nullptr);
  ~MakerDialog() override;

  QLineEdit* source() { return source_; }
  QPlainTextEdit* trackers() { return trackers_; }
  QLineEdit* comment() { return comment_; }
  QComboBox* piece_size() { return piece_size_; }
  QCheckBox* private_torrent() { return private_; }
  QCheckBox* start_seeding() { return seed_; }
  QProgressBar* progress() { return progress_; }
  QPushButton* close_button() { return close_; }
  bool busy() const { return maker_ != nullptr; }

  // Where to save: given the suggested file name, the chosen path (empty:
  // not saved). The default asks with the desktop's save dialog.
  void set_choose_output(std::function<QString(const QString&)> fn) { choose_output_ = std::move(fn); }

  // "Create and save as...".
  void create();
  // "&Close" when idle, "&Cancel" while hashing.
  void close_or_cancel();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void tick();
  void finish_run();
  void write_result();
  void set_busy(bool busy);

  EngineAccess& engine_;
  QLineEdit* source_ = nullptr;
  QPlainTextEdit* trackers_ = nullptr;
  QLineEdit* comment_ = nullptr;
  QComboBox* piece_size_ = nullptr;
  QCheckBox* private_ = nullptr;
  QCheckBox* seed_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* create_ = nullptr;
  QPushButton* close_ = nullptr;
  QList<QWidget*> inputs_;
  QTimer* timer_ = nullptr;
  std::unique_ptr<DiskThread> disk_;
  std::unique_ptr<TorrentMaker> maker_;
  bool close_when_done_ = false;
  std::function<QString(const QString&)> choose_output_;
};

}  // namespace vx::ui
