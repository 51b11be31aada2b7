#pragma once
// The Logger pane: the log store's lines (the newest 512) in a list that
// follows the newest line while it is scrolled to the bottom, and its menu:
// peer traffic, verbose, the DHT dumps and "&Clear Log". A refresh reads
// the store and signals only the lines that left and arrived.
// Window thread only.
#include <QAbstractListModel>
#include <QListView>
#include <vector>

#include "ui/detail_pane.h"

class QMenu;

namespace vx::ui {

class DetailAccess;

enum LoggerCommand : int { kLogPeerTraffic = 1, kLogVerbose = 2, kLogClear = 3, kLogDumpBuckets = 5, kLogDumpTracked = 6 };

// The mask after "&Log Peer Traffic" and "&Verbose".
uint32_t toggled_peer_traffic(uint32_t mask);
uint32_t toggled_verbose(uint32_t mask);

class LogModel : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Takes the store's lines; true when anything changed.
  bool update(std::vector<QString> lines);

 private:
  std::vector<QString> lines_;
};

class LoggerPane : public DetailPane {
 public:
  explicit LoggerPane(DetailAccess& access, QWidget* parent = nullptr);
  void refresh() override;
  QListView& list() { return *list_; }
  const LogModel& model() const { return model_; }
  QMenu* build_menu();
  void run_command(int command);

 private:
  DetailAccess& access_;
  LogModel model_;
  QListView* list_;
};

}  // namespace vx::ui
