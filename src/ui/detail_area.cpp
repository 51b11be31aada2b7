#include "ui/detail_area.h"

#include <QFormLayout>
#include <QLabel>

#include "base/format.h"
#include "base/sha1.h"
#include "base/units_text.h"

namespace vx::ui {

namespace {
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

QLabel* value_label(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->setTextFormat(Qt::PlainText);
  return l;
}
}  // namespace

DetailArea::DetailArea(QWidget* parent) : QTabWidget(parent) {
  auto* page = new QWidget(this);
  auto* form = new QFormLayout(page);
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  name_ = value_label(page);
  size_ = value_label(page);
  done_ = value_label(page);
  status_ = value_label(page);
  folder_ = value_label(page);
  hash_ = value_label(page);
  form->addRow(QStringLiteral("Name:"), name_);
  form->addRow(QStringLiteral("Size:"), size_);
  form->addRow(QStringLiteral("Done:"), done_);
  form->addRow(QStringLiteral("Status:"), status_);
  form->addRow(QStringLiteral("Save As:"), folder_);
  form->addRow(QStringLiteral("Hash:"), hash_);
  addTab(page, QStringLiteral("General"));
  show_row(nullptr);
}

void DetailArea::show_row(const TorrentRow* row) {
  if (!row) {
    name_->setText(QStringLiteral("(no torrent selected)"));
    for (QLabel* l : {size_, done_, status_, folder_, hash_}) l->clear();
    return;
  }
  name_->setText(qs(row->name));
  size_->setText(qs(wformat(u"%s (%s done, %s left)", format_size(true, row->total_size),
                            format_size(true, row->completed), format_size(true, row->remaining))));
  done_->setText(qs(wformat(u"%:.1d %%", row->progress)));
  status_->setText(qs(row->status));
  folder_->setText(qs(row->save_path));
  hash_->setText(QString::fromStdString(sha1_hex(row->id)));
}

QString DetailArea::shown_name() const { return name_->text(); }

}  // namespace vx::ui
