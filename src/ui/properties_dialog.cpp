/*
 * Shows and edits one torrent's trackers, rate limits, upload slots, seeding goal, super-seeding
 * and DHT flag. The constructor reads everything under the engine lock and records a SHA-1 of the
 * tracker text as shown. store, run by OK, validates every number outside the lock, then writes
 * all fields in one locked pass. It rebuilds tracker tiers only when the text's digest differs.
 * apply_tier_plan turns the plan from match_tiers into the torrent's tier list, keeping the
 * records of tiers that survive.
 */
#include "ui/properties_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "base/asker.h"
#include "config/settings.h"
#include "engine/engine_services.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_ops.h"
#include "ui/engine_access.h"
#include "ui/preferences_rules.h"
#include "ui/tracker_text.h"
#include "web/tracker_tier.h"

namespace vx::ui {

namespace {

// Both QString and these views are UTF-16, so the conversions copy code units without re-encoding.
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
std::u16string wide(const QString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

// Hashing the whole text means any edit, even to blank lines that separate tiers, changes the
// digest.
Sha1Digest digest_of(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return sha1_hash(bytes.constData(), size_t(bytes.size()));
}

// Rebuilds the torrent's tiers after the plan: kept tiers keep their
// records (and so their announce state), dropped ones are detached from
// the torrent, new ones start fresh.
void apply_tier_plan(Torrent& t, const std::vector<TierPlan>& plan) {
  std::vector<std::shared_ptr<TrackerTier>> tiers;
  TierUrls urls;
  // Marks which old tiers the plan reuses; any left unmarked are detached after the loop.
  std::vector<bool> kept(t.tracker_tiers.size(), false);
  for (const TierPlan& p : plan) {
    std::shared_ptr<TrackerTier> tier;
    // A negative or out-of-range source means a fresh tier. A kept tier keeps its current URL if
    // that URL is still listed, otherwise it falls back to the first. For example, current b with
    // old [a,b] and new [c,b] gives index 1.
    if (p.source >= 0 && size_t(p.source) < t.tracker_tiers.size()) {
      tier = t.tracker_tiers[size_t(p.source)];
      kept[size_t(p.source)] = true;
      const std::u16string current =
          tier->current_url < tier->urls.size() ? tier->urls[tier->current_url] : std::u16string();
      tier->urls = p.urls;
      const auto at = std::find(tier->urls.begin(), tier->urls.end(), current);
      tier->current_url = at == tier->urls.end() ? 0 : uint32_t(at - tier->urls.begin());
      if (tier->request_url >= tier->urls.size()) tier->request_url = 0;
    } else {
      tier = std::make_shared<TrackerTier>();
      tier->urls = p.urls;
      tier->torrent = &t;
    }
    tiers.push_back(tier);
    urls.push_back(p.urls);
  }
  for (size_t i = 0; i < kept.size(); ++i)
    if (!kept[i]) t.tracker_tiers[i]->torrent = nullptr;
  t.tracker_tiers = std::move(tiers);
  t.tracker_urls = std::move(urls);
  // With fewer tiers than before, current_tier could point past the end, so it restarts at the
  // first tier.
  if (t.current_tier >= t.tracker_tiers.size()) t.current_tier = 0;
}

}  // namespace

PropertiesDialog::PropertiesDialog(EngineAccess& engine, const Sha1Digest& id, QWidget* parent)
    : QDialog(parent), engine_(engine), id_(id) {
  setWindowTitle(QStringLiteral("Torrent Properties"));
  auto* tracker_box = new QGroupBox(QStringLiteral(" Trackers (separate tiers with an empty line) "), this);
  trackers_ = new QPlainTextEdit(tracker_box);
  trackers_->setLineWrapMode(QPlainTextEdit::NoWrap);
  (new QVBoxLayout(tracker_box))->addWidget(trackers_);

  auto* bandwidth = new QGroupBox(QStringLiteral(" Bandwidth Settings "), this);
  auto* bw = new QGridLayout(bandwidth);
  upload_ = new QLineEdit(bandwidth);
  download_ = new QLineEdit(bandwidth);
  slots_ = new QLineEdit(bandwidth);
  bw->addWidget(new QLabel(QStringLiteral("Maximum upload rate (kB/s): [0: unlimited]"), bandwidth), 0, 0);
  bw->addWidget(upload_, 0, 1);
  bw->addWidget(new QLabel(QStringLiteral("Maximum download rate (kB/s): [0: unlimited]"), bandwidth), 1, 0);
  bw->addWidget(download_, 1, 1);
  bw->addWidget(new QLabel(QStringLiteral("Number of upload slots: [blank: use default]"), bandwidth), 2, 0);
  bw->addWidget(slots_, 2, 1);

  auto* seed = new QGroupBox(QStringLiteral(" Seed While"), this);
  override_ = new QCheckBox(QStringLiteral("&Override default settings"), seed);
  ratio_label_ = new QLabel(QStringLiteral("Ratio is:  <= "), seed);
  ratio_ = new QLineEdit(seed);
  ratio_->setMaximumWidth(60);
  time_label_ = new QLabel(QStringLiteral("%  or seeding time is:"), seed);
  seed_time_ = new QComboBox(seed);
  for (std::u16string_view part : split_choices(kSeedTimeTexts)) seed_time_->addItem(qs(part));
  auto* seed_line = new QHBoxLayout;
  seed_line->addWidget(ratio_label_);
  seed_line->addWidget(ratio_);
  seed_line->addWidget(time_label_);
  seed_line->addWidget(seed_time_);
  seed_line->addStretch(1);
  auto* seed_layout = new QVBoxLayout(seed);
  seed_layout->addWidget(override_);
  seed_layout->addLayout(seed_line);

  auto* other = new QGroupBox(QStringLiteral(" Other Settings "), this);
  super_ = new QCheckBox(QStringLiteral("Super-Seeding"), other);
  dht_ = new QCheckBox(QStringLiteral("&Enable DHT"), other);
  auto* other_layout = new QHBoxLayout(other);
  other_layout->addWidget(super_);
  other_layout->addWidget(dht_);
  other_layout->addStretch(1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tracker_box, 1);
  layout->addWidget(bandwidth);
  layout->addWidget(seed);
  layout->addWidget(other);
  layout->addWidget(buttons);
  // OK closes the dialog only when store accepts every field; after a refusal the dialog stays
  // open with the refused field focused.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (store()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(override_, &QCheckBox::toggled, this, [this] { follow_override(); });

  // If the torrent is no longer listed, the fields stay empty and the title stays plain. store
  // still validates but then writes nothing.
  engine_.locked([&] {
    Torrent* t = find_torrent(engine_.services(), id_);
    if (!t) return;
    setWindowTitle(QStringLiteral("Torrent Properties - ") + qs(t->name()));
    override_->setChecked((t->flags2 & kFlag2OwnSeedGoals) != 0);
    // wanted_ratio is kept in tenths of a percent (store multiplies by 10), so 1500 shows as 150.
    ratio_->setText(QString::number(t->wanted_ratio / 10));
    seed_time_->setCurrentIndex(seed_time_index(int32_t(t->wanted_seeding_time)));
    // Zero slots leaves the field blank, and store reads a blank back as 0.
    if (t->upload_slots) slots_->setText(QString::number(t->upload_slots));
    trackers_->setPlainText(qs(tracker_text(t->tracker_urls)));
    // Limits are held in bytes per second and shown in kB/s, so 51200 shows as 50.
    upload_->setText(QString::number(t->rate_group.upload_limit / 1024));
    download_->setText(QString::number(t->rate_group.download_limit / 1024));
    super_->setChecked((t->flags2 & kFlag2SuperSeeding) != 0);
    dht_->setChecked((t->dht_flags & kDhtAllowed) != 0);
    // DHT can be changed only when it is on globally and the torrent is not private; store repeats
    // the same test before writing.
    dht_->setEnabled(settings().general.dht && !(t->dht_flags & kDhtPrivate));
  });
  // Taken from the widget rather than from tracker_text, so the comparison in store sees the same
  // text form.
  shown_trackers_ = digest_of(trackers_->toPlainText());
  // Needed because setChecked emits toggled only on a change, so an unchecked box would otherwise
  // leave the ratio widgets enabled.
  follow_override();
  resize(520, 560);
}

void PropertiesDialog::follow_override() {
  const bool on = override_->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(ratio_label_), static_cast<QWidget*>(ratio_),
                     static_cast<QWidget*>(time_label_), static_cast<QWidget*>(seed_time_)})
    w->setEnabled(on);
}

bool PropertiesDialog::store() {
  struct Field {
    QLineEdit* edit;
    const char16_t* name;
    bool empty_ok;
  };
  const Field fields[] = {
      {upload_, u"Maximum upload rate (kB/s)", false},
      {download_, u"Maximum download rate (kB/s)", false},
      {slots_, u"Number of upload slots", true},
  };
  for (const Field& f : fields) {
    const std::optional<int32_t> v = parse_integer(wide(f.edit->text()));
    const bool empty = f.edit->text().trimmed().isEmpty();
    // Refuses unparsable text (unless it is blank where blank is allowed), negatives, and values
    // above 4194303 (0x3FFFFF). That cap times 1024 is 4294966272, which still fits the 32-bit
    // byte limits written below.
    if ((!v && !(empty && f.empty_ok)) || (v && (*v < 0 || uint32_t(*v) > 0x3FFFFF))) {
      f.edit->setFocus();
      current_asker().ask(std::u16string(f.name) + u"\n\nPlease enter a whole number from 0 to 4194303.",
                          ask::caption, ask::ok | ask::icon_error);
      return false;
    }
  }
  const std::optional<double> ratio = parse_decimal(wide(ratio_->text()));
  if (!ratio || *ratio > 1e6) {
    ratio_->setFocus();
    current_asker().ask(std::u16string(u"Ratio\n\n") + std::u16string(kBadRatioText), ask::caption,
                        ask::ok | ask::icon_error);
    return false;
  }
  const QString text = trackers_->toPlainText();
  // Every check ran before the lock is taken, so a refusal leaves the torrent untouched.
  const bool trackers_changed = digest_of(text) != shown_trackers_;
  engine_.locked([&] {
    EngineServices& engine = engine_.services();
    Torrent* t = find_torrent(engine, id_);
    // A torrent removed while the dialog was open is skipped silently, and store still returns
    // true.
    if (!t) return;
    if (trackers_changed) {
      // Only a changed text is re-planned, so an untouched field keeps every tier's state; the
      // trackers_changed hook, when set, is then called with the torrent.
      apply_tier_plan(*t, match_tiers(t->tracker_urls, wide(text)));
      if (engine.ops_hooks.trackers_changed) engine.ops_hooks.trackers_changed(*t);
    }
    // A blank upload-slots field passed validation, and value_or(0) stores it as 0.
    t->rate_group.upload_limit = uint32_t(parse_integer(wide(upload_->text())).value_or(0)) * 1024;
    t->rate_group.download_limit = uint32_t(parse_integer(wide(download_->text())).value_or(0)) * 1024;
    t->upload_slots = uint32_t(parse_integer(wide(slots_->text())).value_or(0));
    t->wanted_seeding_time = uint32_t(seed_time_seconds(seed_time_->currentIndex()));
    // lround keeps tenths, so 12.34 becomes 123.
    t->wanted_ratio = uint32_t(std::lround(*ratio * 10));
    t->flags2 = uint8_t(override_->isChecked() ? t->flags2 | kFlag2OwnSeedGoals : t->flags2 & ~kFlag2OwnSeedGoals);
    if (settings().general.dht && !(t->dht_flags & kDhtPrivate))
      t->dht_flags = uint8_t(dht_->isChecked() ? t->dht_flags | kDhtAllowed : t->dht_flags & ~kDhtAllowed);
    // Peers learn of the change with the next piece offered or bitfield sent.
    if (super_->isChecked() != ((t->flags2 & kFlag2SuperSeeding) != 0)) t->flags2 ^= kFlag2SuperSeeding;
  });
  return true;
}

}  // namespace vx::ui
