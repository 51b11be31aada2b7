/*
 * Runs the Add from URL dialog. Text that is not an http or https URL must name an existing file,
 * and it becomes the result at once. A URL is downloaded by the engine's HTTP client into a new
 * temporary folder. Its progress and completion are posted from the network thread back to the
 * dialog as queued calls. temp_path_ follows the file being downloaded, or not yet taken, so that
 * failure, Cancel, a new try or destruction deletes it. take_result() hands that ownership to the
 * caller.
 */
#include "ui/add_url_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "base/asker.h"
#include "base/format.h"
#include "engine/engine_services.h"
#include "ui/engine_access.h"

namespace vx::ui {

namespace {

QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
std::u16string wide(const QString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

bool starts_with_nocase(const QString& text, const char* prefix) {
  return text.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

}  // namespace

std::u16string url_file_name(std::u16string_view url) {
  size_t end = url.find_first_of(u"?#");
  if (end == std::u16string_view::npos) end = url.size();
  std::u16string_view path = url.substr(0, end);
  const size_t scheme = path.find(u"://");
  if (scheme != std::u16string_view::npos) path.remove_prefix(scheme + 3);
  const size_t slash = path.rfind(u'/');
  std::u16string name = slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(slash + 1));
  // Names that are empty, longer than 100, "." or "..", or that hold control characters, '%', '\\'
  // or ':', all fall back to the fixed name.
  bool plain = !name.empty() && name.size() <= 100 && name != u"." && name != u"..";
  for (char16_t c : name)
    if (c < 0x20 || c == u'%' || c == u'\\' || c == u':') plain = false;
  if (!plain) return u"download.torrent";
  // The suffix test is case-sensitive, so "x.TORRENT" becomes "x.TORRENT.torrent".
  if (name.size() < 8 || name.substr(name.size() - 8) != u".torrent") name += u".torrent";
  return name;
}

AddUrlDialog::AddUrlDialog(EngineAccess& engine, const QString& initial, QWidget* parent)
    : QDialog(parent), engine_(engine) {
  setWindowTitle(QStringLiteral("Add Torrent from URL"));
  auto* label = new QLabel(QStringLiteral("Please enter the location of the .torrent you want to open:"), this);
  url_ = new QLineEdit(initial, this);
  url_->setMinimumWidth(420);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QDialogButtonBox::Ok);
  buttons->addButton(QDialogButtonBox::Cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(url_);
  layout->addWidget(progress_);
  layout->addWidget(buttons);
  connect(ok_, &QPushButton::clicked, this, [this] { confirm(); });
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { reject(); });
}

// Cancelling first, under the engine lock, keeps the network-thread callbacks, which capture this,
// from running after the dialog is gone.
AddUrlDialog::~AddUrlDialog() {
  stop_download();
  // A download nobody took (take_result() clears the path it hands out).
  if (!temp_path_.empty()) remove_temporary(temp_path_);
}

// The optional is reset explicitly because a moved-from optional still holds a value. A second
// call therefore returns nullopt.
std::optional<UrlResult> AddUrlDialog::take_result() {
  std::optional<UrlResult> r = std::move(result_);
  result_.reset();
  if (r && r->path == temp_path_) temp_path_.clear();  // the caller owns it now
  return r;
}

// The file is deleted first, then its parent folder. The folder goes only if it is then empty.
void AddUrlDialog::remove_temporary(const std::u16string& path) {
  const QFileInfo file(qs(path));
  QFile::remove(file.absoluteFilePath());
  QDir().rmdir(file.absolutePath());
}

void AddUrlDialog::set_busy(bool busy) {
  url_->setEnabled(!busy);
  ok_->setEnabled(!busy);
}

void AddUrlDialog::confirm() {
  if (downloading()) return;
  const QString text = url_->text().trimmed();
  if (!starts_with_nocase(text, "http://") && !starts_with_nocase(text, "https://")) {
    if (text.isEmpty() || !QFileInfo(text).isFile()) {
      current_asker().ask(wformat(kUrlMissingFileText, wide(text)), ask::caption, ask::ok | ask::icon_warning);
      return;
    }
    // A local file is returned as an absolute path and is not marked temporary, so the caller does
    // not delete it.
    result_ = UrlResult{wide(QFileInfo(text).absoluteFilePath()), false};
    accept();
    return;
  }
  // A folder of its own for each download, so the kept copy can take the
  // URL's file name.
  QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/vxt-XXXXXX"));
  HttpClient* http = engine_.http();
  if (!folder.isValid() || !http) {
    current_asker().ask(kUrlTempFailedText, ask::caption, ask::ok | ask::icon_error);
    return;
  }
  // Without this, the folder would be deleted when `folder` goes out of scope at the end of
  // confirm(), while the download is still writing into it.
  folder.setAutoRemove(false);
  // A file from an earlier attempt still held here is deleted before its path is replaced, so it
  // is not left behind.
  if (!temp_path_.empty()) remove_temporary(temp_path_);
  temp_path_ = wide(folder.path()) + u"/" + url_file_name(wide(text));
  set_busy(true);
  progress_->setValue(0);
  HttpRequest request;
  request.url = text.toStdString();
  request.output_path = temp_path_;
  // The proxy comes from the applied network settings, which are read under the engine lock.
  engine_.locked([&] {
    request.proxy = proxy_from_params(engine_.services().applied().network);
    // Both reports run on the network thread; the dialog hears them from
    // its own event loop. Cancelling under the lock ends them for good.
    request_ = http->get(
        std::move(request), reinterpret_cast<uint64_t>(this),
        [this](const HttpResult& r) {
          // The queued call keeps its own copy of the error, so it does not depend on the
          // reference the callback was given.
          std::u16string error = r.error;
          QMetaObject::invokeMethod(this, [this, error] { finished(error); }, Qt::QueuedConnection);
        },
        [this](int value) {
          QMetaObject::invokeMethod(this, [this, value] { progress_->setValue(value); }, Qt::QueuedConnection);
        });
  });
}

// On failure the file and its folder are deleted and the field and OK are enabled again, so the
// user can edit the URL and retry. On success the downloaded file becomes a temporary result.
void AddUrlDialog::finished(const std::u16string& error) {
  if (!downloading()) return;  // cancelled after this report was posted
  request_ = 0;
  if (!error.empty()) {
    current_asker().ask(wformat(kUrlErrorText, error), ask::caption, ask::ok | ask::icon_warning);
    progress_->setValue(0);
    remove_temporary(temp_path_);
    temp_path_.clear();
    set_busy(false);
    return;
  }
  progress_->setValue(100);
  result_ = UrlResult{temp_path_, true};
  accept();
}

// Setting request_ to 0 makes downloading() false, so a finished() report that was already posted
// returns early. Without an HTTP client only the id is forgotten.
void AddUrlDialog::stop_download() {
  if (!downloading()) return;
  if (HttpClient* http = engine_.http()) engine_.locked([&] { http->cancel(request_); });
  request_ = 0;
}

// Cancel during a download only aborts it and resets the dialog for another try. A second Cancel
// closes the dialog.
void AddUrlDialog::reject() {
  if (downloading()) {
    stop_download();
    progress_->setValue(0);
    remove_temporary(temp_path_);
    temp_path_.clear();
    set_busy(false);
    return;
  }
  QDialog::reject();
}

}  // namespace vx::ui
