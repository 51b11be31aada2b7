/*
 * Shows the log store's lines in a list and runs the pane's context menu. refresh copies every
 * stored line into a vector. LogModel::update then finds how many old lines were dropped from the
 * front and signals only those removals and the appended rows, so the view keeps its selection and
 * scroll position. Menu choices change the peer log mask through toggled_peer_traffic and
 * toggled_verbose, ask DetailAccess for DHT dumps, or clear the store. Every choice ends with a
 * refresh.
 */
#include "ui/logger_pane.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "base/log.h"
#include "net/peer_log.h"
#include "ui/detail_access.h"
#include "ui/display_text.h"

namespace vx::ui {

namespace {

// Ctrl+C copies the selected lines, Ctrl+A selects them all.
class LogListView : public QListView {
 public:
  using QListView::QListView;

 protected:
  // Only a bare Ctrl is matched, so Ctrl+Shift+C and other combinations fall through to the base
  // class.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_C) {
      QModelIndexList rows = selectionModel()->selectedRows();
      // selectedRows returns rows in the order they were selected, so they are sorted to copy the
      // lines in log order.
      std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
      QString text;
      for (const QModelIndex& i : rows) text += i.data().toString() + QStringLiteral("\r\n");
      QApplication::clipboard()->setText(text);
      return;
    }
    QListView::keyPressEvent(event);
  }
};

constexpr uint32_t kAllButNoisy = 0xFFFB7FF7u;  // every category but bits 3, 15 and 18
constexpr uint32_t kNoisy = 0x00048008u;
constexpr uint32_t kVerboseBit = 1u << 15;
}  // namespace

// Any non-zero mask turns peer traffic off entirely; a zero mask turns on every category except
// the noisy ones.
uint32_t toggled_peer_traffic(uint32_t mask) { return mask == 0 ? kAllButNoisy : 0; }
// Setting every non-noisy bit and then XOR-ing with kNoisy flips the noisy bits and keeps the rest
// on. Noisy bits that were clear become set, and set ones become clear. This is why the Verbose
// check follows kVerboseBit.
uint32_t toggled_verbose(uint32_t mask) { return (mask | kAllButNoisy) ^ kNoisy; }

int LogModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(lines_.size()); }

QVariant LogModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || size_t(index.row()) >= lines_.size()) return {};
  return lines_[size_t(index.row())];
}

// Assumes the new list is the old one with some lines dropped from the front and some appended. An
// identical list returns false with no signals.
bool LogModel::update(std::vector<QString> lines) {
  if (lines == lines_) return false;
  // The store drops its oldest lines and appends new ones: find where the
  // new list starts inside the old one.
  size_t drop = 0;
  bool found = false;
  // Tries each drop count from 0 upward. The old tail after drop lines must equal the start of the
  // new list. Example: old [a,b,c], new [b,c,d]: drop 0 fails, drop 1 matches [b,c], so row 0 is
  // removed and d is inserted at row 2.
  for (; drop <= lines_.size(); ++drop) {
    const size_t overlap = lines_.size() - drop;
    // A tail longer than the new list cannot be its prefix, and skipping it also keeps std::equal
    // within the new list's bounds.
    if (overlap > lines.size()) continue;
    if (std::equal(lines_.begin() + ptrdiff_t(drop), lines_.end(), lines.begin())) {
      found = true;
      break;
    }
  }
  // Reaching drop equal to the old size means no overlap: an empty tail matches trivially. All old
  // rows are then removed and the whole new list is inserted.
  if (!found || drop == lines_.size()) {
    // Cleared, or every line is new.
    if (!lines_.empty()) {
      beginRemoveRows({}, 0, int(lines_.size()) - 1);
      lines_.clear();
      endRemoveRows();
    }
    drop = 0;
  } else if (drop > 0) {
    beginRemoveRows({}, 0, int(drop) - 1);
    lines_.erase(lines_.begin(), lines_.begin() + ptrdiff_t(drop));
    endRemoveRows();
  }
  // After the removal, lines_ equals the front of the new list, so only the entries past its
  // current size need inserting.
  if (lines.size() > lines_.size()) {
    const size_t from = lines_.size();
    beginInsertRows({}, int(from), int(lines.size()) - 1);
    lines_.insert(lines_.end(), std::make_move_iterator(lines.begin() + ptrdiff_t(from)),
                  std::make_move_iterator(lines.end()));
    endInsertRows();
  }
  return true;
}

LoggerPane::LoggerPane(DetailAccess& access, QWidget* parent) : DetailPane(parent), access_(access) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new LogListView(this);
  list_->setModel(&model_);
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setTextElideMode(Qt::ElideRight);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(list_);
  setFocusProxy(list_);
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu* menu = build_menu();
    if (QAction* chosen = menu->exec(list_->viewport()->mapToGlobal(at))) run_command(chosen->data().toInt());
    delete menu;
  });
}

// Lines for which log_line returns nothing are skipped.
void LoggerPane::refresh() {
  std::vector<QString> lines;
  const size_t count = log_count();
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i)
    if (std::optional<std::u16string> l = log_line(i)) lines.push_back(to_qs(display_text(*l, 1024)));
  QScrollBar* bar = list_->verticalScrollBar();
  // The bottom check is made before the model changes. The list then follows new lines only when
  // the user had already scrolled to the end.
  const bool at_bottom = bar->value() >= bar->maximum();
  if (model_.update(std::move(lines)) && at_bottom) list_->scrollToBottom();
}

// The caller owns the returned menu; the context menu handler deletes it after exec.
QMenu* LoggerPane::build_menu() {
  auto* menu = new QMenu(this);
  const uint32_t mask = peer_log_mask();
  const auto add = [&](const char* text, int command) {
    QAction* a = menu->addAction(QString::fromLatin1(text));
    a->setData(command);
    return a;
  };
  QAction* traffic = add("&Log Peer Traffic", kLogPeerTraffic);
  traffic->setCheckable(true);
  traffic->setChecked(mask != 0);
  QAction* verbose = add("&Verbose", kLogVerbose);
  verbose->setCheckable(true);
  verbose->setChecked((mask & kVerboseBit) != 0);
  menu->addSeparator();
  add("&Dump DHT Buckets", kLogDumpBuckets);
  add("&Dump DHT Tracked", kLogDumpTracked);
  menu->addSeparator();
  add("&Clear Log", kLogClear);
  return menu;
}

void LoggerPane::run_command(int command) {
  switch (command) {
    case kLogPeerTraffic:
      // The peer filter is reset to 0 before the mask is toggled.
      set_peer_log_filter(0);
      set_peer_log_mask(toggled_peer_traffic(peer_log_mask()));
      break;
    case kLogVerbose: set_peer_log_mask(toggled_verbose(peer_log_mask())); break;
    case kLogDumpBuckets: access_.dump_dht(false); break;
    case kLogDumpTracked: access_.dump_dht(true); break;
    case kLogClear: log_clear(); break;
    default: break;
  }
  // Refreshing after every command shows a cleared log or dump output at once.
  refresh();
}

}  // namespace vx::ui
