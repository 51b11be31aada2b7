#pragma once
// A page of the detail area. The area hands each pane the torrent selected
// in the list (or none) and asks the visible pane to refresh at every timer
// tick; a pane reads its snapshot through DetailAccess and shows only that
// copy. Window thread only.
#include <QWidget>
#include <optional>

#include "base/sha1.h"

namespace vx::ui {

class DetailPane : public QWidget {
 public:
  using QWidget::QWidget;
  // Set torrent and refresh; none empties the pane.
  void set_torrent(const std::optional<Sha1Digest>& id) {
    torrent_ = id;
    refresh();
  }
  const std::optional<Sha1Digest>& torrent() const { return torrent_; }
  virtual void refresh() = 0;

 private:
  std::optional<Sha1Digest> torrent_;
};

inline QString to_qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

}  // namespace vx::ui
