/*
 * Builds and drives the Files pane: refresh fetches the shown torrent's file rows through
 * DetailAccess, and show_rows sorts them by the list's current sort column and turns each into
 * text cells plus its piece bar, keyed by file index. rows_ keeps the last rows in sorted order,
 * so a sort change re-sorts them without asking the engine again. The context menu maps each
 * action to a FileMenuCommand. Priority commands go to the engine in one call for every selected
 * file and are followed by a refresh. Open fetches the paths first, asks once before a file with a
 * risky extension and reports a single error for any failures.
 */
#include "ui/files_pane.h"

#include <QMenu>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "config/settings.h"
#include "ui/detail_access.h"

namespace vx::ui {

namespace {

// Number columns are right-aligned; the name, the piece bar, the priority and the mode are
// left-aligned.
std::vector<bool> file_alignment() {
  std::vector<bool> right(kFileColumnCount, true);
  right[kFileColName] = right[kFileColPieces] = right[kFileColPriority] = right[kFileColMode] = false;
  return right;
}

// These are compared with an extension already folded to lower case, so every entry must be lower
// case.
constexpr std::array<std::u16string_view, 15> kDangerous = {u"exe", u"vbs", u"com", u"pif", u"doc",
                                                            u"msi", u"bat", u"cmd", u"vbe", u"js",
                                                            u"jse", u"wsf", u"wsh", u"scr", u"cpl"};

}  // namespace

// Only the text after the last '/' is examined, so a dot in a directory name never counts:
// "a.b/readme" has no dot in "readme" and gives false, while "setup.TAR.EXE" gives "exe" and true.
bool dangerous_file(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'/');
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of(u'.');
  if (dot == std::u16string_view::npos) return false;
  std::u16string ext(name.substr(dot + 1));
  // Only ASCII A to Z are folded; any other character is compared as it stands.
  for (char16_t& c : ext)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return std::find(kDangerous.begin(), kDangerous.end(), ext) != kDangerous.end();
}

FilesPane::FilesPane(DetailAccess& access, PaneServices services, QWidget* parent)
    : DetailPane(parent), access_(access), services_(with_default_services(std::move(services), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new PaneListView(file_columns(), kFileColPieces, file_alignment(), this);
  layout->addWidget(list_);
  setFocusProxy(list_);
  list_->restore_state(settings().general.lv_files);
  // Re-sorts the cached rows_ rather than reading the engine again.
  list_->on_sort_changed = [this] { show_rows(rows_); };
  list_->on_context_menu = [this](const QPoint& at) {
    QMenu* menu = build_menu();
    if (!menu) return;
    // The chosen action's data holds its FileMenuCommand; the menu is deleted whether or not
    // anything was chosen.
    if (QAction* chosen = menu->exec(at)) run_command(chosen->data().toInt());
    delete menu;
  };
}

void FilesPane::refresh() {
  std::vector<FileRow> rows;
  // With no torrent, or no detail returned, rows stays empty and the list is cleared.
  if (torrent())
    if (std::optional<TorrentDetail> d = access_.torrent(*torrent(), kDetailFiles)) rows = std::move(d->files);
  show_rows(std::move(rows));
}

void FilesPane::show_rows(std::vector<FileRow> rows) {
  const ColumnState& s = list_->column_state();
  // A stable sort keeps the incoming order among rows that compare equal in the sort column.
  std::stable_sort(rows.begin(), rows.end(), [&](const FileRow& a, const FileRow& b) {
    return compare_files(a, b, s.sort_column, s.descending) < 0;
  });
  std::vector<ListRow> list;
  list.reserve(rows.size());
  for (const FileRow& r : rows) {
    ListRow l;
    // The file index becomes the key that selected_keys later returns to run_command and
    // open_selected.
    l.key = r.index;
    l.cells.reserve(kFileColumnCount);
    for (int c = 0; c < kFileColumnCount; ++c) l.cells.push_back(to_qs(file_cell_text(r, c)));
    l.bar = r.bar;
    list.push_back(std::move(l));
  }
  rows_ = std::move(rows);
  list_->list_model().set_rows(std::move(list));
}

QMenu* FilesPane::build_menu() {
  if (!torrent()) return nullptr;
  auto* menu = new QMenu(this);
  const auto add = [&](const char* text, int command) { menu->addAction(QString::fromLatin1(text))->setData(command); };
  add("&Open", kFileOpen);
  menu->addSeparator();
  add("&High Priority", kFileHigh);
  add("&Normal Priority", kFileNormal);
  add("&Low Priority", kFileLow);
  add("&Don't Download", kFileSkip);
  return menu;
}

void FilesPane::run_command(int command) {
  if (!torrent()) return;
  if (command == kFileOpen) {
    open_selected();
    return;
  }
  // Only 2..5 pass, and command - kFileSkip gives the priority: High 5 gives 3, Normal 4 gives 2,
  // Low 3 gives 1, Don't Download 2 gives 0.
  if (command < kFileSkip || command > kFileHigh) return;
  std::vector<uint32_t> files;
  for (uint64_t key : list_->selected_keys()) files.push_back(uint32_t(key));
  if (files.empty()) return;
  access_.set_file_priority(*torrent(), files, command - kFileSkip);
  refresh();
}

void FilesPane::open_selected() {
  std::vector<uint32_t> files;
  for (uint64_t key : list_->selected_keys()) files.push_back(uint32_t(key));
  // Reached only from run_command, which has already checked torrent().
  if (files.empty()) return;
  // Paths are read under the lock; the desktop is asked without it.
  const std::vector<std::u16string> paths = access_.file_paths(*torrent(), files);
  bool asked = false;
  bool failed = false;
  for (const std::u16string& path : paths) {
    // Empty paths are skipped and do not count as failures.
    if (path.empty()) continue;
    // The warning is asked at most once per command; declining it stops there, but files listed
    // before the first risky one have already been opened.
    if (!asked && dangerous_file(path)) {
      asked = true;
      if (!services_.confirm(to_qs(kDangerousFileWarning))) return;
    }
    if (!services_.open_file(to_qs(path))) failed = true;
  }
  // One message covers any number of failed opens.
  if (failed) services_.show_error(to_qs(kOpenFileError));
}

}  // namespace vx::ui
