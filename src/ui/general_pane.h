#pragma once
// The General pane: the downloaded and availability bars of the shown
// torrent and its 22 fields in the groups "Transfer", "Tracker" and
// "General". Right-clicking a value offers "&Copy" (the hash without its
// spaces). Only the values change at a refresh; the labels stay.
// Window thread only.
#include <QLabel>
#include <array>
#include <vector>

#include "ui/detail_pane.h"
#include "ui/general_info.h"
#include "ui/item_bar.h"

namespace vx::ui {

class DetailAccess;

// The two piece bars above the fields.
class PieceBars : public QWidget {
 public:
  explicit PieceBars(QWidget* parent = nullptr);
  // Replaced only when they differ, so the cached images stay.
  void set_data(uint32_t progress, uint32_t availability, const std::vector<uint8_t>& have,
                const std::vector<uint8_t>& counts, bool shown);
  const std::vector<uint32_t>& have_colours() const { return have_; }
  const std::vector<uint32_t>& availability_colours() const { return avail_; }
  QSize sizeHint() const override { return {400, 54}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool shown_ = false;
  uint32_t progress_ = 0;
  uint32_t availability_ = 0;
  std::vector<uint32_t> have_;
  std::vector<uint32_t> avail_;
  BarCache have_cache_;
  BarCache avail_cache_;
};

class GeneralPane : public DetailPane {
 public:
  explicit GeneralPane(DetailAccess& access, QWidget* parent = nullptr);
  void refresh() override;
  void show_info(const GeneralInfo* info);
  QString value_text(int field) const { return values_[size_t(field)]->text(); }
  // What "&Copy" puts on the clipboard for a field.
  QString copy_text(int field) const;
  PieceBars& bars() { return *bars_; }

 private:
  DetailAccess& access_;
  PieceBars* bars_;
  std::array<QLabel*, kGeneralFieldCount> values_{};
};

}  // namespace vx::ui
