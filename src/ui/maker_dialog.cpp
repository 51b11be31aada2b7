/*
 * Runs the dialog's one creation at a time. The constructor lays out the fields and wires the
 * buttons. create() checks the input, lists the source, starts a private DiskThread and a
 * TorrentMaker over it, and starts the 100 ms timer. tick() delivers the disk completions on this
 * thread and moves the bar until the maker reports finished. finish_run() then tears both down.
 * busy() is true exactly while maker_ exists, so every path that ends a run resets maker_, which
 * re-enables the inputs.
 */
#include "ui/maker_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <ctime>

#include "app/torrent_maker.h"
#include "base/asker.h"
#include "base/format.h"
#include "config/settings.h"
#include "engine/torrent_ops.h"
#include "platform/file.h"
#include "storage/disk_thread.h"
#include "ui/engine_access.h"

namespace vx::ui {

namespace {

// Both helpers copy UTF-16 code units as they are, with no re-encoding, so sizes count code units
// and not characters.
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
std::u16string wide(const QString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

// Index 0 leaves the choice to the maker (0 is requested). Index i from 1 to 8 becomes 1 << (i +
// 14) in create(): 1 gives 32768 (32 kB) and 8 gives 4194304 (4096 kB). The order must stay in
// step with that shift.
constexpr const char* kPieceSizes[] = {"(default)", "32 kB",   "64 kB",   "128 kB", "256 kB",
                                       "512 kB",    "1024 kB", "2048 kB", "4096 kB"};

}  // namespace

MakerDialog::MakerDialog(EngineAccess& engine, QWidget* parent) : QDialog(parent), engine_(engine) {
  setWindowTitle(QStringLiteral("Create new .torrent"));
  auto* source_box = new QGroupBox(QStringLiteral(" Select Source "), this);
  source_ = new QLineEdit(source_box);
  auto* add_file = new QPushButton(QStringLiteral("Add file"), source_box);
  auto* add_folder = new QPushButton(QStringLiteral("Add directory"), source_box);
  auto* source_row = new QHBoxLayout(source_box);
  source_row->addWidget(source_, 1);
  source_row->addWidget(add_file);
  source_row->addWidget(add_folder);

  auto* props = new QGroupBox(QStringLiteral(" Torrent Properties "), this);
  trackers_ = new QPlainTextEdit(props);
  trackers_->setLineWrapMode(QPlainTextEdit::NoWrap);
  comment_ = new QLineEdit(props);
  piece_size_ = new QComboBox(props);
  for (const char* size : kPieceSizes) piece_size_->addItem(QString::fromLatin1(size));
  auto* grid = new QGridLayout(props);
  grid->addWidget(new QLabel(QStringLiteral("Trackers:"), props), 0, 0, Qt::AlignTop);
  grid->addWidget(trackers_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Comment:"), props), 1, 0);
  grid->addWidget(comment_, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("Piece size:"), props), 2, 0);
  grid->addWidget(piece_size_, 2, 1, Qt::AlignLeft);

  auto* other = new QGroupBox(QStringLiteral(" Other "), this);
  seed_ = new QCheckBox(QStringLiteral("&Start seeding"), other);
  private_ = new QCheckBox(QStringLiteral("&Private torrent"), other);
  auto* other_row = new QHBoxLayout(other);
  other_row->addWidget(seed_);
  other_row->addWidget(private_);
  other_row->addStretch(1);

  progress_ = new QProgressBar(this);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  create_ = new QPushButton(QStringLiteral("Create and save as..."), this);
  close_ = new QPushButton(QStringLiteral("&Close"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(progress_, 1);
  buttons->addWidget(create_);
  buttons->addWidget(close_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(source_box);
  layout->addWidget(props, 1);
  layout->addWidget(other);
  layout->addLayout(buttons);
  // These are the widgets set_busy disables during a run. close_ is left out so it stays usable as
  // Cancel.
  inputs_ = {source_, add_file, add_folder, trackers_, comment_, piece_size_, create_, seed_, private_};

  // Restores the tracker text that write_result stored last time, reading the settings under the
  // engine lock.
  engine_.locked([&] { trackers_->setPlainText(qs(settings().general.tracker_last)); });
  timer_ = new QTimer(this);
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, [this] { tick(); });
  connect(create_, &QPushButton::clicked, this, [this] { create(); });
  connect(close_, &QPushButton::clicked, this, [this] { close_or_cancel(); });
  connect(add_file, &QPushButton::clicked, this, [this] {
    const QString f = QFileDialog::getOpenFileName(this, QStringLiteral("Select a file"), source_->text(),
                                                   QStringLiteral("All files (*)"));
    if (!f.isEmpty()) source_->setText(f);
  });
  connect(add_folder, &QPushButton::clicked, this, [this] {
    const QString f = QFileDialog::getExistingDirectory(this, QStringLiteral("Select a folder"), source_->text());
    if (!f.isEmpty()) source_->setText(f);
  });
  // The default save prompt. set_choose_output replaces it, for example with one that returns a
  // fixed path.
  choose_output_ = [this](const QString& suggested) {
    return QFileDialog::getSaveFileName(this, QStringLiteral("Select where to save the .torrent"), suggested,
                                        QStringLiteral("Torrent files (*.torrent);;All files (*)"));
  };
  resize(560, 440);
}

MakerDialog::~MakerDialog() {
  // This is the thread that delivers the maker's completions, so it may go
  // at once: the jobs still queued end without reaching it.
  if (maker_) maker_->cancel();
  // maker_ was built over *disk_, so it goes before the disk thread is stopped.
  maker_.reset();
  if (disk_) disk_->stop(60000);
}

void MakerDialog::set_busy(bool busy) {
  for (QWidget* w : inputs_) w->setEnabled(!busy);
  close_->setText(busy ? QStringLiteral("&Cancel") : QStringLiteral("&Close"));
}

void MakerDialog::create() {
  // A second request while a run is active is ignored.
  if (busy()) return;
  QString path = source_->text().trimmed();
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (path.isEmpty()) {
    source_->setFocus();
    current_asker().ask(kMakerEmptyFieldText, ask::caption, ask::ok | ask::icon_error);
    return;
  }
  // The root is refused with the same not-found message as a missing path.
  if (!QFileInfo::exists(path) || path == QLatin1String("/")) {
    source_->setFocus();
    current_asker().ask(wformat(kMakerNotFoundText, wide(path)), ask::caption, ask::ok | ask::icon_error);
    return;
  }
  const QString trackers = trackers_->toPlainText();
  // Only the start of the whole text is checked, so the first line must begin with one of the
  // three schemes. An empty box also reaches the question. Answering yes continues; any other
  // answer returns focus to the trackers.
  if (!trackers.left(7).startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
      !trackers.left(8).startsWith(QLatin1String("https://"), Qt::CaseInsensitive) &&
      !trackers.left(6).startsWith(QLatin1String("udp://"), Qt::CaseInsensitive) &&
      current_asker().ask(kMakerNoTrackerText, ask::caption, ask::yes_no | ask::icon_question) != ask::answer_yes) {
    trackers_->setFocus();
    return;
  }
  // The callback returns true only for OK; any other answer gives a cancelled listing.
  MakerListing listing = list_maker_source(wide(path), [] {
    return current_asker().ask(u"The directory you have selected contains more than 1000 files. The resulting "
                               u".torrent will get very large. A better idea is to put the files into a compressed "
                               u"file and then share that file.\r\n\r\nDo you want to continue anyway?",
                               ask::caption, ask::ok_cancel | ask::icon_warning | ask::default_button2) ==
           ask::answer_ok;
  });
  // Cancelling at the large-folder question ends quietly, with no further message.
  if (listing.cancelled) return;
  if (!listing.error.empty()) {
    source_->setFocus();
    current_asker().ask(wformat(kMakerNotFoundText, wide(path)), ask::caption, ask::ok | ask::icon_error);
    return;
  }
  // An empty source is refused before any thread is started.
  if (listing.source.total_size == 0) {
    source_->setFocus();
    current_asker().ask(kMakerZeroSizeText, ask::caption, ask::ok | ask::icon_error);
    return;
  }
  const int choice = piece_size_->currentIndex();
  // For example, choice 3 gives 1 << 17 = 131072, the "128 kB" entry. Index 0 or any out-of-range
  // index requests 0.
  const uint32_t requested = choice >= 1 && choice <= 8 ? uint32_t(1) << (choice + 14) : 0;
  disk_ = std::make_unique<DiskThread>();
  if (!disk_->start()) {
    // Resetting disk_ here keeps the dialog idle, since maker_ was never set.
    disk_.reset();
    current_asker().ask(kMakerHashErrorText, ask::caption, ask::ok | ask::icon_error);
    return;
  }
  maker_ = std::make_unique<TorrentMaker>(*disk_);
  std::string why;
  // On failure the teardown follows the same order as finish_run, and the maker's own reason is
  // shown.
  if (!maker_->start(std::move(listing.source), requested, why)) {
    maker_.reset();
    disk_->stop(60000);
    disk_.reset();
    current_asker().ask(QString::fromStdString(why).toStdU16String(), ask::caption, ask::ok | ask::icon_error);
    return;
  }
  progress_->setValue(0);
  // The inputs are disabled before the first tick can run.
  set_busy(true);
  timer_->start();
}

void MakerDialog::tick() {
  if (!maker_) return;
  // Completions are delivered on this thread, which is why the polling timer lives here. Permille
  // becomes percent: 537 shows as 53.
  disk_->deliver_disk_completions();
  progress_->setValue(int(maker_->progress_permille() / 10));
  if (!maker_->finished()) return;
  timer_->stop();
  // A cancelled run ends without a message; any other unsuccessful finish reports a hash error.
  // Either way finish_run follows.
  if (maker_->succeeded()) write_result();
  else if (!maker_->cancelled()) current_asker().ask(kMakerHashErrorText, ask::caption, ask::ok | ask::icon_error);
  finish_run();
}

void MakerDialog::finish_run() {
  maker_.reset();
  disk_->stop(60000);
  disk_.reset();
  progress_->setValue(0);
  set_busy(false);
  // Set by closeEvent; busy() is now false, so this close() goes through.
  if (close_when_done_) close();
}

void MakerDialog::write_result() {
  const QString tracker_text = trackers_->toPlainText();
  const std::u16string tracker_wide = wide(tracker_text);
  // The tracker text is kept even if the save prompt is then dismissed.
  engine_.locked([&] { settings().general.tracker_last = tracker_wide; });
  MakerOptions mo;
  mo.tiers = tracker_tiers_from_text(tracker_text.toStdString());
  mo.comment = wide(comment_->text());
  mo.private_torrent = private_->isChecked();
  // The creation date is taken when the result is written, not when hashing started.
  mo.creation_date = int64_t(std::time(nullptr));
  const std::string bytes = encode_torrent_file(maker_->source(), maker_->piece_length(), maker_->hashes(), mo);
  // Suggests the source's name plus ".torrent".
  const QString output = choose_output_(qs(maker_->source().name) + QStringLiteral(".torrent"));
  // A dismissed prompt writes nothing and starts no seeding.
  if (output.isEmpty()) return;
  const std::u16string out = wide(output);
  // Written beside the target and renamed over it: a failed write leaves
  // no torn file and keeps an old one.
  const std::u16string fresh = out + u".new";
  int error = os::write_whole_file_result(fresh, bytes);
  if (error == 0) error = os::rename_path(fresh, out);
  if (error != 0) {
    // Removes the leftover ".new" file after either a failed write or a failed rename.
    os::remove_file(fresh);
    current_asker().ask(wformat(kMakerSaveErrorText, out), ask::caption, ask::ok | ask::icon_error);
    return;
  }
  if (!seed_->isChecked()) return;
  std::u16string folder = maker_->source().base_path;
  // A single file is seeded from its parent folder. A multi-file source's base_path is used as it
  // is.
  if (!maker_->source().multi_file) folder = wide(QFileInfo(qs(folder)).absolutePath());
  // Adds the saved file with kAddDataComplete through engine_.unlocked, unlike the settings writes
  // above, which go through locked.
  engine_.unlocked([&] { add_torrent(engine_.services(), out, kAddDataComplete, folder); });
}

void MakerDialog::close_or_cancel() {
  if (busy()) {
    // This only requests the stop. The run ends in tick once the maker reports finished, and the
    // button reads "&Close" again.
    maker_->cancel();
    return;
  }
  close();
}

void MakerDialog::closeEvent(QCloseEvent* event) {
  if (busy()) {
    // Closes once the jobs already queued are done.
    close_when_done_ = true;
    maker_->cancel();
    // Keeps the dialog open until the run ends; finish_run then calls close() again.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace vx::ui
