#pragma once
// "Add Torrent from URL": a URL (or a local file) to add. An http:// or
// https:// URL is fetched by the engine's HTTP client into a temporary file
// while the dialog shows its progress; the file is the result, marked
// temporary, for the caller to add and then delete. A failed download
// shows "Error '%s' while downloading URL." and the dialog stays for
// another try. The HTTP client's reports arrive on the network thread and
// are posted to the dialog; the dialog cancels its download under the
// engine lock before it goes, so none arrives after. Window thread only.
#include <QDialog>
#include <optional>
#include <string>

#include "web/http_client.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace vx::ui {

class EngineAccess;

inline constexpr std::u16string_view kUrlErrorText = u"Error '%s' while downloading URL.";
inline constexpr std::u16string_view kUrlMissingFileText = u"Unable to find '%s'.";
inline constexpr std::u16string_view kUrlTempFailedText = u"Unable to generate temp filename.";

struct UrlResult {
  std::u16string path;
  bool temporary = false;  // a downloaded copy the caller deletes after adding
};

class AddUrlDialog : public QDialog {
 public:
  // `initial`: the text the field starts with (a URL from the clipboard).
  AddUrlDialog(EngineAccess& engine, const QString& initial, QWidget* parent = nullptr);
  ~AddUrlDialog() override;

  QLineEdit* url_field() { return url_; }
  QProgressBar* progress() { return progress_; }
  QPushButton* ok_button() { return ok_; }
  bool downloading() const { return request_ != 0; }
  // The result once the dialog ended with OK; handed out once.
  std::optional<UrlResult> take_result();

  // The OK button: starts a download or takes a local file.
  void confirm();
  // Cancel: stops a running download (the dialog stays), else closes.
  void reject() override;

  // Deletes a temporary result (file and its folder).
  static void remove_temporary(const std::u16string& path);

 private:
  void finished(const std::u16string& error);
  void stop_download();
  void set_busy(bool busy);

  EngineAccess& engine_;
  QLineEdit* url_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* ok_ = nullptr;
  HttpRequestId request_ = 0;
  std::u16string temp_path_;
  std::optional<UrlResult> result_;
};

// The file name a download is kept under: the URL's last path segment when
// it is a plain name, with ".torrent" added when missing; "download.torrent"
// otherwise.
std::u16string url_file_name(std::u16string_view url);

}  // namespace vx::ui
