#pragma once
// The Files pane: one row per file of the shown torrent (identity: the file
// index), the per-file piece bar, and the menu: "&Open" (with a warning
// before files that could run code) and the four priorities, which reach
// the engine for every selected file at once. Window thread only.
#include <QString>
#include <vector>

#include "ui/detail_pane.h"
#include "ui/file_rows.h"
#include "ui/pane_list.h"
#include "ui/pane_services.h"

class QMenu;

namespace vx::ui {

class DetailAccess;

enum FileMenuCommand : int {
  kFileOpen = 1,
  kFileSkip = 2,
  kFileLow = 3,
  kFileNormal = 4,
  kFileHigh = 5,
};

inline constexpr char16_t kDangerousFileWarning[] =
    u"Opening unknown files from strangers can be dangerous. The file can contain viruses and other things that "
    u"can harm your computer.\r\n\r\nDo you really want to continue?";
inline constexpr char16_t kOpenFileError[] =
    u"There was an error opening one or more of the files you tried to open. Maybe the file hasn't been fully "
    u"downloaded yet?";

// Whether opening a file of this name could run code (by its extension).
bool dangerous_file(std::u16string_view path);

class FilesPane : public DetailPane {
 public:
  FilesPane(DetailAccess& access, PaneServices services, QWidget* parent = nullptr);
  void refresh() override;
  void show_rows(std::vector<FileRow> rows);
  PaneListView& list() { return *list_; }
  const std::vector<FileRow>& rows() const { return rows_; }
  QMenu* build_menu();
  void run_command(int command);

 private:
  void open_selected();

  DetailAccess& access_;
  PaneServices services_;
  PaneListView* list_;
  std::vector<FileRow> rows_;
};

}  // namespace vx::ui
